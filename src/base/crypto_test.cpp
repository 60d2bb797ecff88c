/*
 * Checks digests, random identifiers and sealed blobs through the public interface alone, so the
 * same tests fit either system's implementation. Fixed SHA-256 vectors and one stored blob pin the
 * exact output formats, while the other tests compare results with each other, since random keys
 * and nonces differ on each run. The SealTest cases share a fixture that gives each test its own
 * key.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace vantrel::base {
namespace {

// The version 4 layout: 8-4-4-4-12 lower-case hex digits, "4" opening the third group and one of
// "89ab" the fourth.
bool IsUUIDv4(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // Each position must hold exactly what its place asks for, so a dash among the digits fails
    // just like a digit in a dash's place.
    if (dash_place ? c != '-' : !hex) return false;
  }
  // Index 14 follows the dash at 13 and index 19 the one at 18, so these are the first digits of
  // the third and fourth groups.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  for (const Case& c : {
           Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           Case{std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
       }) {
    EXPECT_EQ(Sha256Hex(c.input), c.hex) << c.input.substr(0, 20);
  }
}

TEST(Sha256, StreamedEqualsOneShotAndSumDoesNotEndTheStream) {
  std::string data;
  // The pattern repeats every 251 bytes, which does not line up with SHA-256's 64-byte blocks, so
  // swapped or repeated blocks would change the digest.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i % 251);
  Sha256 hasher;
  EXPECT_EQ(hasher.HexSum(), Sha256Hex(""));
  size_t offset = 0;
  // The pieces end at offsets 1, 64, 128, 193 and 1193: inside a block, exactly on a block's end
  // twice, and just past one. Taking the digest after each piece shows that Sum leaves the stream
  // usable.
  for (size_t piece : {1u, 63u, 64u, 65u, 1000u}) {
    hasher.Update(std::string_view(data).substr(offset, piece));
    offset += piece;
    EXPECT_EQ(hasher.HexSum(), Sha256Hex(data.substr(0, offset))) << offset;
  }
  hasher.Update(std::string_view(data).substr(offset));
  EXPECT_EQ(hasher.Sum().size(), kSha256Size);
  EXPECT_EQ(hasher.HexSum(), Sha256Hex(data));

  // The running state must travel with the move and still give the digest of all 5000 bytes.
  Sha256 moved = std::move(hasher);
  EXPECT_EQ(moved.HexSum(), Sha256Hex(data));
}

TEST(Random, BytesAndHex) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
  // The explicit length of 4 is needed because the first byte is zero and would otherwise end the
  // string. It also covers a leading zero digit and bytes above 0x7F.
  EXPECT_EQ(HexLower(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  EXPECT_EQ(HexLower(""), "");
}

TEST(Random, UUIDv4Layout) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUIDv4();
    EXPECT_TRUE(IsUUIDv4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // The checker itself must reject bad forms: here version 3, then a fourth group opening with
  // "c", then an upper-case digit.
  EXPECT_FALSE(IsUUIDv4("11111111-2222-3333-8444-555555555555"));
  EXPECT_FALSE(IsUUIDv4("11111111-2222-4333-c444-555555555555"));
  EXPECT_FALSE(IsUUIDv4("11111111-2222-4333-8444-55555555555A"));
}

class SealTest : public testing::Test {
 protected:
  const std::string key_ = RandomBytes(kSealKeySize);
  const std::string aad_ = "purpose";
};

TEST_F(SealTest, RoundTrip) {
  for (const std::string& plain : {std::string(), std::string("tokens"), std::string(100000, 'x')}) {
    auto sealed = Seal(key_, plain, aad_);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    EXPECT_EQ(sealed->size(), plain.size() + kSealOverhead);
    // The empty plaintext has nothing to look for, and its blob is just the 28 bytes of overhead.
    if (plain.size() >= 6) {
      EXPECT_EQ(sealed->find(plain.substr(0, 6)), std::string::npos);
    }
    auto opened = Open(key_, *sealed, aad_);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_NE(*Seal(key_, "same", aad_), *Seal(key_, "same", aad_)) << "a fresh nonce each time";
}

TEST_F(SealTest, AnyChangeFailsToOpen) {
  std::string sealed = *Seal(key_, "secret tokens", aad_);
  // 13 bytes of text make a 41-byte blob; one flipped bit in any of them must give the
  // authentication error, not some other failure.
  for (size_t i = 0; i < sealed.size(); ++i) {  // nonce, ciphertext and tag alike
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    auto opened = Open(key_, flipped, aad_);
    ASSERT_FALSE(opened.ok()) << "byte " << i;
    EXPECT_EQ(opened.error().text(), "crypto: сообщение не прошло проверку подлинности");
  }
  // Lengths 0 to 27 fail the size check; from 28 to 40 the last 16 bytes are taken as the tag,
  // which no longer matches.
  for (size_t length = 0; length < sealed.size(); ++length) {
    EXPECT_FALSE(Open(key_, sealed.substr(0, length), aad_).ok()) << "truncated to " << length;
  }
  EXPECT_FALSE(Open(key_, sealed + "x", aad_).ok());
  EXPECT_FALSE(Open(RandomBytes(kSealKeySize), sealed, aad_).ok()) << "another key";
  EXPECT_FALSE(Open(key_, sealed, "other purpose").ok()) << "another aad";
  EXPECT_FALSE(Open(key_, sealed, "").ok());
  EXPECT_TRUE(Open(key_, sealed, aad_).ok());
}

std::string FromHex(std::string_view hex) {
  std::string bytes;
  // Reads two digits per byte, so "0e" becomes 14; an odd last digit would be dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

// Made by the OpenSSL build with the key 00 01 … 1f: both builds must read each other's blobs.
TEST(SealBlob, OpensOneSealedByTheOpenSSLBuild) {
  std::string key;
  for (int i = 0; i < static_cast<int>(kSealKeySize); ++i) key += static_cast<char>(i);
  // 43 bytes: 12 of nonce, 15 of ciphertext and 16 of tag. A change to the blob layout breaks this
  // test even if Seal and Open still agree with each other.
  const std::string sealed =
      FromHex("0ed2c6a7865622ecd48a567fc472d0151cdd5a16a4018aabf181d7cac0f5ac858faaf7305d7f692835b1c6");
  auto opened = Open(key, sealed, "purpose");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, "sealed on Linux");
}

TEST_F(SealTest, RefusesKeysOfTheWrongSize) {
  // 16 bytes would be a proper AES-128 key, but only 32 are accepted.
  EXPECT_FALSE(Seal(key_.substr(0, 16), "x", aad_).ok());
  EXPECT_FALSE(Seal("", "x", aad_).ok());
  EXPECT_FALSE(Open(key_ + "x", *Seal(key_, "x", aad_), aad_).ok());
}

TEST(ClearSecret, EmptiesTheString) {
  std::string secret = "key material";
  ClearSecret(secret);
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace vantrel::base
