// Known answers of NIST CAVP (SHA-1, the SHA-2 family, SHA-3 and SHAKE)
// through the digest layer: each message in one call and in pieces, and the
// Monte Carlo chains of the SHA and SHA-3 validation systems.
#include <algorithm>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/digest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/digest/tests/digest_testing.hpp"
#include "crypto/testing/vector_files.hpp"

namespace qiz::lc::digest_testing {
namespace {

using kelvo::crypto::testing::load_vectors;
using kelvo::crypto::testing::VectorRecord;
using kelvo::crypto::testing::VectorSchema;

// One row of a suite: a response file and the getter of the digest that must reproduce it. The
// getter is kept as a function pointer, so the record is fetched when the test runs, not while the
// suites are being registered.
struct File {
  std::string path;  // under hashes/
  const EVP_MD* (*md)();
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the path instead of the
// raw bytes of the struct.
void PrintTo(const File& file, std::ostream* out) { *out << file.path; }

// Keeps what lies between the first slash and the first dot after it:
// "SHA2/SHA512_224ShortMsg.rsp" becomes "SHA512_224ShortMsg". GoogleTest accepts only letters,
// digits and underscores here and needs the names to be unique within one instantiation, so two
// rows must not share a file name.
std::string test_name(const testing::TestParamInfo<File>& info) {
  std::string name = info.param.path.substr(info.param.path.find('/') + 1);
  name = name.substr(0, name.find('.'));
  return name;
}

// A file that can't be loaded is recorded as a failure but does not stop the test, since a fatal
// assertion can't be used in a function that returns a value. The caller gets an empty list and
// has to check for it itself.
std::vector<VectorRecord> load(const File& file, const VectorSchema& schema) {
  auto records = load_vectors("hashes/" + file.path, schema);
  // The streamed part is evaluated only when the check fails, so error() is not called on a result
  // that holds records.
  EXPECT_TRUE(records.has_value()) << records.error();
  return records.value_or(std::vector<VectorRecord>{});
}

// Len counts bits; the empty message is written as one zero byte.
Bytes message_of(const VectorRecord& record) {
  Bytes message = record.bytes("Msg");
  // Cuts the single zero byte of a Len = 0 record down to nothing; a record with Len = 24 keeps
  // three bytes. The division suits whole-byte messages only.
  message.resize(record.number("Len") / 8);
  return message;
}

// --- Short and long messages -------------------------------------------

class QizLcDigestMessages : public testing::TestWithParam<File> {};

TEST_P(QizLcDigestMessages, OneCallAndPiecesGiveTheListedDigest) {
  const EVP_MD* md = GetParam().md();
  const bool xof = (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) != 0;
  // The two kinds of file name the result differently, so the required keys depend on the digest's
  // XOF flag. For the XOF files the output length belongs to the section and is read from there
  // below.
  const auto records = load(GetParam(), {{"Len", "Msg", xof ? "Output" : "MD"}, {}, {}, {}});
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    const Bytes message = message_of(record);
    const Bytes expected = record.bytes(xof ? "Output" : "MD");
    if (xof) {
      // Outputlen counts bits, so 128 stands for 16 bytes. The check ties the section's length to
      // the listed bytes before their size is used as the requested length.
      ASSERT_EQ(std::stoul(record.section.at("Outputlen")), expected.size() * 8);
    }
    // The requested length matters only to the XOFs. A fixed digest comes back in its own size, so
    // comparing the vectors checks the length as well as the bytes.
    EXPECT_EQ(one_shot(md, message, expected.size()), expected) << "line " << record.line;
    // An odd cut, so most messages leave a partial block buffered.
    const std::vector<std::size_t> cuts = {message.size() / 3, message.size() / 3 + message.size() / 2};
    // A 10-byte message gets cuts 3 and 8, hence pieces of 3, 5 and 2 bytes. The cuts ascend and
    // stay within the message, as in_pieces requires; for 0 or 1 byte both are 0 and the first two
    // updates are empty.
    EXPECT_EQ(in_pieces(md, message, cuts, expected.size()), expected) << "line " << record.line;
  }
}

// The getter has to match the algorithm of the file beside it, since nothing else links the two.
INSTANTIATE_TEST_SUITE_P(
    Cavp, QizLcDigestMessages,
    testing::Values(File{"SHA1/SHA1ShortMsg.rsp", EVP_sha1}, File{"SHA1/SHA1LongMsg.rsp", EVP_sha1},
                    File{"SHA2/SHA224ShortMsg.rsp", EVP_sha224}, File{"SHA2/SHA224LongMsg.rsp", EVP_sha224},
                    File{"SHA2/SHA256ShortMsg.rsp", EVP_sha256}, File{"SHA2/SHA256LongMsg.rsp", EVP_sha256},
                    File{"SHA2/SHA384ShortMsg.rsp", EVP_sha384}, File{"SHA2/SHA384LongMsg.rsp", EVP_sha384},
                    File{"SHA2/SHA512ShortMsg.rsp", EVP_sha512}, File{"SHA2/SHA512LongMsg.rsp", EVP_sha512},
                    File{"SHA2/SHA512_224ShortMsg.rsp", EVP_sha512_224},
                    File{"SHA2/SHA512_224LongMsg.rsp", EVP_sha512_224},
                    File{"SHA2/SHA512_256ShortMsg.rsp", EVP_sha512_256},
                    File{"SHA2/SHA512_256LongMsg.rsp", EVP_sha512_256}, File{"SHA3/SHA3_224ShortMsg.rsp", EVP_sha3_224},
                    File{"SHA3/SHA3_224LongMsg.rsp", EVP_sha3_224}, File{"SHA3/SHA3_256ShortMsg.rsp", EVP_sha3_256},
                    File{"SHA3/SHA3_256LongMsg.rsp", EVP_sha3_256}, File{"SHA3/SHA3_384ShortMsg.rsp", EVP_sha3_384},
                    File{"SHA3/SHA3_384LongMsg.rsp", EVP_sha3_384}, File{"SHA3/SHA3_512ShortMsg.rsp", EVP_sha3_512},
                    File{"SHA3/SHA3_512LongMsg.rsp", EVP_sha3_512}, File{"SHAKE/SHAKE128ShortMsg.rsp", EVP_shake128},
                    File{"SHAKE/SHAKE128LongMsg.rsp", EVP_shake128}, File{"SHAKE/SHAKE256ShortMsg.rsp", EVP_shake256},
                    File{"SHAKE/SHAKE256LongMsg.rsp", EVP_shake256}),
    test_name);

// --- SHAKE with variable output lengths --------------------------------

class QizLcDigestVariableOutput : public testing::TestWithParam<File> {};

// Unlike the message files, each record here carries its own output length, so the requested size
// changes from one record to the next.
TEST_P(QizLcDigestVariableOutput, EachListedLengthIsProduced) {
  const EVP_MD* md = GetParam().md();
  const auto records = load(GetParam(), {{"COUNT", "Outputlen", "Msg", "Output"}, {}, {}, {}});
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    const Bytes expected = record.bytes("Output");
    ASSERT_EQ(record.number("Outputlen"), expected.size() * 8);
    EXPECT_EQ(one_shot(md, record.bytes("Msg"), expected.size()), expected) << "line " << record.line;
  }
}

INSTANTIATE_TEST_SUITE_P(Cavp, QizLcDigestVariableOutput,
                         testing::Values(File{"SHAKE/SHAKE128VariableOut.rsp", EVP_shake128},
                                         File{"SHAKE/SHAKE256VariableOut.rsp", EVP_shake256}),
                         test_name);

// --- Monte Carlo chains --------------------------------------------------

// Each file opens with the seed record; every following record is one
// checkpoint of the chain.
std::vector<VectorRecord> checkpoints(const File& file, const char* seed_key, std::vector<std::string> keys,
                                      Bytes* seed) {
  // A single schema must cover both the seed record and the checkpoints, though they hold
  // different keys, so the seed's key joins the same list.
  keys.push_back(seed_key);
  auto records = load(file, {{}, keys, {}, {}});
  // Asks for the seed and at least one checkpoint; otherwise the callers' loops would pass without
  // comparing anything. The failure is not fatal, so the empty case still has to return before
  // front() is used. *seed is then left as it was.
  EXPECT_GT(records.size(), 1u);
  if (records.empty()) {
    return records;
  }
  *seed = records.front().bytes(seed_key);
  // The seed has been copied out by now, so what remains is checkpoints only, in file order.
  records.erase(records.begin());
  return records;
}

class QizLcDigestMonteCarlo : public testing::TestWithParam<File> {};

// SHAVS: each checkpoint hashes the last three digests 1000 times over.
TEST_P(QizLcDigestMonteCarlo, ShaChainsMatch) {
  const EVP_MD* md = GetParam().md();
  Bytes seed;
  const auto records = checkpoints(GetParam(), "Seed", {"COUNT", "MD"}, &seed);
  for (const auto& record : records) {
    // All three start from the same value: the seed at first, then the digest of the checkpoint
    // before.
    Bytes md0 = seed, md1 = seed, md2 = seed;
    // Counts from 3 because the three starting copies take places 0 to 2; 3 to 1002 makes 1000
    // hashes.
    for (int i = 3; i < 1003; ++i) {
      // The oldest digest goes first. For SHA-256 each message is 3 * 32 = 96 bytes.
      Bytes message = md0;
      message.insert(message.end(), md1.begin(), md1.end());
      message.insert(message.end(), md2.begin(), md2.end());
      // The window slides by one, and the order matters: md1 has to be handed to md0 before it is
      // overwritten. The message already holds copies, so the moves can't disturb it.
      md0 = std::move(md1);
      md1 = std::move(md2);
      md2 = one_shot(md, message);
    }
    seed = md2;
    // Fatal, because each checkpoint starts from the previous result and one mismatch would make
    // the later ones fail too.
    ASSERT_EQ(seed, record.bytes("MD")) << "COUNT " << record.number("COUNT");
  }
}

INSTANTIATE_TEST_SUITE_P(Cavp, QizLcDigestMonteCarlo,
                         testing::Values(File{"SHA1/SHA1Monte.rsp", EVP_sha1}, File{"SHA2/SHA224Monte.rsp", EVP_sha224},
                                         File{"SHA2/SHA256Monte.rsp", EVP_sha256},
                                         File{"SHA2/SHA384Monte.rsp", EVP_sha384},
                                         File{"SHA2/SHA512Monte.rsp", EVP_sha512},
                                         File{"SHA2/SHA512_224Monte.rsp", EVP_sha512_224},
                                         File{"SHA2/SHA512_256Monte.rsp", EVP_sha512_256}),
                         test_name);

class QizLcDigestSha3MonteCarlo : public testing::TestWithParam<File> {};

// SHA3VS: each checkpoint hashes the previous digest 1000 times.
TEST_P(QizLcDigestSha3MonteCarlo, ChainsMatch) {
  const EVP_MD* md = GetParam().md();
  Bytes digest;
  const auto records = checkpoints(GetParam(), "Seed", {"COUNT", "MD"}, &digest);
  for (const auto& record : records) {
    // The digest is not reset between checkpoints, so the chain runs on: the first compares the
    // seed hashed 1000 times, the second 2000 times.
    for (int i = 0; i < 1000; ++i) {
      digest = one_shot(md, digest);
    }
    ASSERT_EQ(digest, record.bytes("MD")) << "COUNT " << record.number("COUNT");
  }
}

INSTANTIATE_TEST_SUITE_P(Cavp, QizLcDigestSha3MonteCarlo,
                         testing::Values(File{"SHA3/SHA3_224Monte.rsp", EVP_sha3_224},
                                         File{"SHA3/SHA3_256Monte.rsp", EVP_sha3_256},
                                         File{"SHA3/SHA3_384Monte.rsp", EVP_sha3_384},
                                         File{"SHA3/SHA3_512Monte.rsp", EVP_sha3_512}),
                         test_name);

class QizLcDigestShakeMonteCarlo : public testing::TestWithParam<File> {};

// SHA3VS: each step hashes the leftmost 16 bytes of the previous output, and
// the output's last two bytes choose the next output length in range.
TEST_P(QizLcDigestShakeMonteCarlo, ChainsMatch) {
  const EVP_MD* md = GetParam().md();
  Bytes output;
  const auto records = checkpoints(GetParam(), "Msg", {"COUNT", "Outputlen", "Output"}, &output);
  // The bounds below are read from the first checkpoint, so an empty list must end the test here.
  ASSERT_FALSE(records.empty());
  // Both bounds stand in the section header in bits; 128 and 1120, for example, become 16 and 140
  // bytes.
  const std::size_t min_len = std::stoul(records.front().section.at("Minimum Output Length (bits)")) / 8;
  const std::size_t max_len = std::stoul(records.front().section.at("Maximum Output Length (bits)")) / 8;
  // The first output has the maximum length. Like the output itself, len lives outside the loop
  // and carries over from one checkpoint to the next.
  std::size_t len = max_len;
  for (const auto& record : records) {
    for (int i = 0; i < 1000; ++i) {
      // The min keeps the range inside an output shorter than 16 bytes; the resize then pads the
      // message with zeros on the right.
      Bytes message(output.begin(), output.begin() + std::min<std::size_t>(16, output.size()));
      message.resize(16);
      output = one_shot(md, message, len);
      // Reads the last two bytes as a big-endian number, so the output must have at least two: 01
      // 02 gives 258.
      const std::size_t rightmost = std::size_t{output[output.size() - 2]} << 8 | output.back();
      // The + 1 makes the maximum reachable. With bounds 16 and 140 there are 125 lengths, and 258
      // gives 16 + 258 % 125 = 24.
      len = min_len + rightmost % (max_len - min_len + 1);
    }
    ASSERT_EQ(output, record.bytes("Output")) << "COUNT " << record.number("COUNT");
    // Compared with the output's size and not with len, which by now holds the length for the next
    // step.
    ASSERT_EQ(record.number("Outputlen"), output.size() * 8);
  }
}

INSTANTIATE_TEST_SUITE_P(Cavp, QizLcDigestShakeMonteCarlo,
                         testing::Values(File{"SHAKE/SHAKE128Monte.rsp", EVP_shake128},
                                         File{"SHAKE/SHAKE256Monte.rsp", EVP_shake256}),
                         test_name);

}  // namespace
}  // namespace qiz::lc::digest_testing
