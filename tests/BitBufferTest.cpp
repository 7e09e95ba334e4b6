/*
 * Checks how a transmit frame is packed into single bits and read back as carrier phase steps. A
 * Transmitter shares one BitBuffer and one CallsignChannel with its FrameBuilder: buildFrame takes
 * 54 codec bits and the next side dibit, then two passes over the carriers read them out as two
 * symbols. The buffer has one cursor for writing and reading, so tests that use it directly rewind
 * it in between. Values go in low bit first.
 */
#include "dsp/BitBuffer.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "dsp/CallsignChannel.h"
#include "dsp/CarrierPlan.h"
#include "dsp/FrameBuilder.h"

namespace torva {
namespace {

constexpr double kQuarterTurn = 0.25 * kModemTurn;

// frame works on the two members above it, so a callsign set later still reaches it and bits shows
// what buildFrame wrote.
struct Transmitter {
  BitBuffer bits;
  CallsignChannel callsign;
  FrameBuilder frame{bits, callsign};

  // Quarter-turn steps of one symbol, carriers 0..14.
  std::array<int, 15> symbolSteps() {
    // Reading the carriers moves the frame on: after buildFrame the first call returns the first
    // symbol, the next call the second.
    std::array<int, 15> steps{};
    for (int k = 0; k < 15; ++k) {
      double radians = frame.carrierStep(k);
      // The cast truncates, so 0.5 is added to reach the nearest step; the expectation below then
      // rejects any angle that is not a whole quarter turn.
      steps[k] = static_cast<int>(radians / kQuarterTurn + 0.5);
      EXPECT_DOUBLE_EQ(radians, steps[k] * 0.25 * kModemTurn);
    }
    return steps;
  }
};

TEST(BitBuffer, PrimitivesMaskAndMoveTheCursor) {
  BitBuffer b;
  b.putBit(3);      // entry 0 = 1
  b.putDibit(6);    // entries 1, 2 = 0, 1
  b.putSixBits(0b101101);
  EXPECT_EQ(b.cursor(), 9);
  b.setCursor(0);
  EXPECT_EQ(b.getBit(), 1);
  EXPECT_EQ(b.getDibit(), 2);
  int six = 0;
  for (int i = 0; i < 6; ++i) six |= b.getBit() << i;
  EXPECT_EQ(six, 0b101101);
}

// The frame layout: carrier k, the frame bits (low, high) of its dibit in
// the first and in the second symbol.
struct LayoutRow {
  int carrier, low1, high1, low2, high2;
};
// Carrier 7 is the pilot and takes no bits, so the carriers after it lie one dibit earlier:
// carrier 9 takes bits 16 and 17, not 18 and 19. The second symbol adds 28, giving 44 and 45.
constexpr LayoutRow kLayout[] = {
    {0, 0, 1, 28, 29},    {1, 2, 3, 30, 31},    {2, 4, 5, 32, 33},    {3, 6, 7, 34, 35},
    {4, 8, 9, 36, 37},    {5, 10, 11, 38, 39},  {6, 12, 13, 40, 41},  {8, 14, 15, 42, 43},
    {9, 16, 17, 44, 45},  {10, 18, 19, 46, 47}, {11, 20, 21, 48, 49}, {12, 22, 23, 50, 51},
    {13, 24, 25, 52, 53}, {14, 26, 27, 54, 55},
};

TEST(FrameBuilder, LaysBitsOutInCarrierOrderWithThePilotMarkingTheSecondSymbol) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    Transmitter tx;
    std::string call = "DL1ABC/P";
    tx.callsign.setCallsign(call);
    for (int skip = 0; skip < trial; ++skip) tx.callsign.nextSideDibit();
    CallsignChannel reference;
    reference.setCallsign(call);
    int sideDibit = 0;
    // Reads one dibit more than tx skipped, to end on the one buildFrame will take: in trial 3
    // that is the fourth.
    for (int skip = 0; skip <= trial; ++skip) sideDibit = reference.nextSideDibit();

    std::array<uint8_t, 64> codec{};
    for (int i = 0; i < 54; ++i) codec[i] = static_cast<uint8_t>(rng() & 1);
    std::array<int, 56> frameBits{};
    for (int i = 0; i < 54; ++i) frameBits[i] = codec[i];
    frameBits[54] = sideDibit & 1;
    frameBits[55] = sideDibit >> 1;

    tx.frame.buildFrame(codec.data());
    auto first = tx.symbolSteps();
    auto second = tx.symbolSteps();
    EXPECT_EQ(first[7], 0);
    EXPECT_EQ(second[7], 2);
    for (const auto& row : kLayout) {
      EXPECT_EQ(first[row.carrier], frameBits[row.low1] + 2 * frameBits[row.high1]) << row.carrier;
      EXPECT_EQ(second[row.carrier], frameBits[row.low2] + 2 * frameBits[row.high2]) << row.carrier;
    }
  }
}

TEST(FrameBuilder, OnlyBitZeroOfEachCodecByteCounts) {
  // All ones (bytes 3 and 255) with side dibit 0: step 3 everywhere but the
  // pilot and carrier 14 of the second symbol; bytes 2 and 254 give step 0.
  for (uint8_t one : {uint8_t{1}, uint8_t{3}, uint8_t{255}}) {
    Transmitter tx;
    std::string call = "NOCALL";
    tx.callsign.setCallsign(call);  // the stream starts with separator 0
    std::array<uint8_t, 54> codec;
    codec.fill(one);
    tx.frame.buildFrame(codec.data());
    auto first = tx.symbolSteps();
    auto second = tx.symbolSteps();
    for (int k = 0; k < 15; ++k) {
      if (k == 7) continue;
      EXPECT_EQ(first[k], 3) << k;
      EXPECT_EQ(second[k], k == 14 ? 0 : 3) << k;
    }
  }
  for (uint8_t zero : {uint8_t{0}, uint8_t{2}, uint8_t{254}}) {
    Transmitter tx;
    std::array<uint8_t, 54> codec;
    codec.fill(zero);
    tx.frame.buildFrame(codec.data());
    for (int i = 0; i < 54; ++i) EXPECT_EQ(tx.bits.entry(i), 0);
  }
}

TEST(BitBuffer, CopyCodecBitsLeavesTheCursorOnTheSideDibit) {
  BitBuffer b;
  b.setCursor(0);
  for (int i = 0; i < 54; ++i) b.putBit(i % 3 == 0);
  b.putDibit(2);  // bit 54 = 0, bit 55 = 1
  // Two bytes longer than the copy, to show an overrun: bit 55 is 1, so copying it too would set
  // out[55].
  std::array<uint8_t, 56> out{};
  b.setCursor(0);
  b.copyCodecBits(out.data());
  EXPECT_EQ(b.cursor(), 54);
  for (int i = 0; i < 54; ++i) EXPECT_EQ(out[i], i % 3 == 0 ? 1 : 0) << i;
  EXPECT_EQ(out[54], 0);
  EXPECT_EQ(out[55], 0);
  EXPECT_EQ(b.getDibit(), 2);
}

}  // namespace
}  // namespace torva
