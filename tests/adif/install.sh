#!/bin/sh
# Fetches the ADIF reader into the build tree: install.sh NPM DIR. Never
# fails the build: without the network the heard-log tests skip and npm's
# output stays in DIR/npm.log to say why.
npm=$1
dir=$2
if "$npm" install --no-audit --no-fund --fetch-retries=1 --fetch-timeout=30000 --prefix "$dir" >"$dir/npm.log" 2>&1; then
  exit 0
fi
echo "npm install failed" >>"$dir/npm.log"
exit 0
