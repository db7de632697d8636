// Which slots each of the twelve operation methods and its key method
// fills: a slot too many runs an operation the type does not have, a slot
// too few refuses one it has.
#include <string>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"

namespace qiz::lc::evp_testing {
namespace {

std::string operation_slots(const EVP_PKEY_METHOD& m) {
  std::string out;
  const auto add = [&out](const char* name, bool filled) {
    if (filled) {
      out += out.empty() ? "" : " ";
      out += name;
    }
  };
  add("init", m.init);
  add("copy", m.copy);
  add("cleanup", m.cleanup);
  add("keygen", m.keygen);
  add("sign_init", m.sign_init);
  add("sign", m.sign);
  add("sign_message", m.sign_message);
  add("verify_init", m.verify_init);
  add("verify", m.verify);
  add("verify_message", m.verify_message);
  add("verify_recover", m.verify_recover);
  add("encrypt", m.encrypt);
  add("decrypt", m.decrypt);
  add("derive", m.derive);
  add("paramgen", m.paramgen);
  add("ctrl", m.ctrl);
  add("ctrl_str", m.ctrl_str);
  add("keygen_deterministic", m.keygen_deterministic);
  add("encapsulate_deterministic", m.encapsulate_deterministic);
  add("encapsulate", m.encapsulate);
  add("decapsulate", m.decapsulate);
  return out;
}

std::string key_slots(const EVP_PKEY_ASN1_METHOD& m) {
  std::string out;
  const auto add = [&out](const char* name, bool filled) {
    if (filled) {
      out += out.empty() ? "" : " ";
      out += name;
    }
  };
  add("pub_decode", m.pub_decode);
  add("pub_encode", m.pub_encode);
  add("pub_cmp", m.pub_cmp);
  add("priv_decode", m.priv_decode);
  add("priv_encode", m.priv_encode);
  add("priv_encode_v2", m.priv_encode_v2);
  add("set_priv_raw", m.set_priv_raw);
  add("set_pub_raw", m.set_pub_raw);
  add("get_priv_raw", m.get_priv_raw);
  add("get_pub_raw", m.get_pub_raw);
  add("get_priv_seed", m.get_priv_seed);
  add("pkey_opaque", m.pkey_opaque);
  add("pkey_size", m.pkey_size);
  add("pkey_bits", m.pkey_bits);
  add("param_missing", m.param_missing);
  add("param_copy", m.param_copy);
  add("param_cmp", m.param_cmp);
  add("pkey_free", m.pkey_free);
  return out;
}

struct Slots {
  const char* name;
  int type;
  const char* operations;
  const char* keys;  // null: no key method of its own
};

void PrintTo(const Slots& slots, std::ostream* out) { *out << slots.name; }

const Slots kSlots[] = {
    {"Rsa", EVP_PKEY_RSA, "init copy cleanup keygen sign verify verify_recover encrypt decrypt ctrl ctrl_str",
     "pub_decode pub_encode pub_cmp priv_decode priv_encode pkey_opaque pkey_size pkey_bits pkey_free"},
    {"RsaPss", EVP_PKEY_RSA_PSS, "init copy cleanup keygen sign_init sign verify_init verify ctrl ctrl_str",
     "pub_decode pub_cmp priv_decode pkey_opaque pkey_size pkey_bits pkey_free"},
    {"Ec", EVP_PKEY_EC, "init copy cleanup keygen sign verify derive paramgen ctrl ctrl_str",
     "pub_decode pub_encode pub_cmp priv_decode priv_encode pkey_opaque pkey_size pkey_bits param_missing param_copy "
     "param_cmp pkey_free"},
    {"Ed25519", EVP_PKEY_ED25519, "copy keygen sign_message verify_message",
     "pub_decode pub_encode pub_cmp priv_decode priv_encode priv_encode_v2 set_priv_raw set_pub_raw get_priv_raw "
     "get_pub_raw pkey_size pkey_bits pkey_free"},
    {"X25519", EVP_PKEY_X25519, "copy keygen derive ctrl",
     "pub_decode pub_encode pub_cmp priv_decode priv_encode priv_encode_v2 set_priv_raw set_pub_raw get_priv_raw "
     "get_pub_raw pkey_size pkey_bits pkey_free"},
    {"Ed25519ph", EVP_PKEY_ED25519PH, "init copy cleanup sign verify ctrl",
     "set_priv_raw set_pub_raw get_priv_raw get_pub_raw pkey_size pkey_bits pkey_free"},
    {"Kem", EVP_PKEY_KEM, "init cleanup keygen keygen_deterministic encapsulate_deterministic encapsulate decapsulate",
     "pub_decode pub_encode pub_cmp priv_decode priv_encode get_priv_raw get_pub_raw get_priv_seed param_cmp "
     "pkey_free"},
    {"MlDsa", EVP_PKEY_PQDSA, "init copy cleanup keygen sign sign_message verify verify_message ctrl",
     "pub_decode pub_encode pub_cmp priv_decode priv_encode get_priv_raw get_pub_raw get_priv_seed pkey_size "
     "pkey_bits pkey_free"},
    {"Hkdf", EVP_PKEY_HKDF, "init copy cleanup derive ctrl ctrl_str", nullptr},
    {"Hmac", EVP_PKEY_HMAC, "init copy cleanup keygen ctrl ctrl_str", "set_priv_raw get_priv_raw pkey_size pkey_free"},
    {"Dh", EVP_PKEY_DH, "init copy cleanup keygen derive paramgen ctrl ctrl_str",
     "pub_decode pub_encode pub_cmp pkey_size pkey_bits param_missing param_copy param_cmp pkey_free"},
    {"Dsa", EVP_PKEY_DSA, "init copy cleanup keygen sign verify paramgen ctrl ctrl_str",
     "pub_decode pub_encode pub_cmp priv_decode priv_encode pkey_size pkey_bits param_missing param_copy param_cmp "
     "pkey_free"},
};

class QizLcEvpMethodTable : public ::testing::TestWithParam<Slots> {};

TEST_P(QizLcEvpMethodTable, FillsExactlyItsSlots) {
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(GetParam().type, nullptr));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->pmeth->pkey_id, GetParam().type);
  EXPECT_EQ(operation_slots(*ctx->pmeth), GetParam().operations);
  if (GetParam().keys != nullptr) {
    const EVP_PKEY_ASN1_METHOD* method = evp::find_asn1_method(GetParam().type);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(key_slots(*method), GetParam().keys);
  }
}

INSTANTIATE_TEST_SUITE_P(QizLcEvpMethodTable, QizLcEvpMethodTable, ::testing::ValuesIn(kSlots),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qiz::lc::evp_testing
