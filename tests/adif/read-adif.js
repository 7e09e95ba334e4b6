// Reads an ADIF file with adif-parser-ts and prints what it found, one
// field a line: "header NAME VALUE" and "record N NAME VALUE", the value
// as a JSON string. Exit status 1, with the parser's message, when it
// refuses the file.
const fs = require('fs');
const { AdifParser } = require('adif-parser-ts');

let parsed;
try {
  parsed = AdifParser.parseAdi(fs.readFileSync(process.argv[2], 'utf8'));
} catch (e) {
  console.error(String(e.message).split('\n')[0]);
  process.exit(1);
}
for (const [name, value] of Object.entries(parsed.header || {})) {
  console.log(`header ${name} ${JSON.stringify(value)}`);
}
(parsed.records || []).forEach((record, n) => {
  for (const [name, value] of Object.entries(record)) {
    console.log(`record ${n} ${name} ${JSON.stringify(value)}`);
  }
});
