// Two ends of a TLS session driven in memory: who may connect, what each end
// learns of the other, and that bytes arrive whole however the wire splits.

#include "tls/tls_session.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "tools/support/test_certs.h"

namespace {

using pkt_tls::role;
using pkt_tls::tls_context;
using pkt_tls::tls_session;
using pkt_tls::tls_settings;
using pkt_tls::tls_state;

// The certificates are made once for the suite and shared, since each test needs the same files.
// Directory a holds the CA that the tests treat as the right one, with two good nodes and an
// expired one. Directory b repeats the node name gnb-001-01-1 under a different CA, so a refusal
// there cannot come from the name.
class Certs : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    dirs_ = new deploy::scratch();
    std::string const d = dirs_->path("");
    // The calls are chained, so a failure stops the rest and leaves ok_ false. The second call
    // works on directory a again: the expired certificate must chain to the same CA as the good
    // ones, or it would be refused for its issuer rather than its date.
    ok_ = deploy::make_certs(dirs_->path("a"), {"gnb-001-01-1", "gnb-001-01-2"}, d) &&
          deploy::make_certs(dirs_->path("a"), {"--no-ric", "--days", "-1", "gnb-001-01-9"}, d) &&
          deploy::make_certs(dirs_->path("b"), {"--ca-name", "another CA", "gnb-001-01-1"}, d);
  }
  static void TearDownTestSuite()
  {
    delete dirs_;
    dirs_ = nullptr;
  }
  // SetUpTestSuite keeps its result in ok_, and the check here makes each test stop before its
  // body instead of failing later on files that do not exist.
  void SetUp() override { ASSERT_TRUE(ok_) << "make-certs failed"; }

  static std::string file(std::string const& rel) { return dirs_->path(rel); }
  // ASSERT macros need a void function, so a failed make is recorded with EXPECT and the null
  // pointer goes back to the caller.
  static std::shared_ptr<tls_context> ctx(role r, std::string const& cert, std::string const& key,
                                          std::string const& ca, std::string const& peer_name = "")
  {
    std::string err;
    auto c = tls_context::make(tls_settings{r, cert, key, ca, peer_name}, &err);
    EXPECT_NE(c, nullptr) << err;
    return c;
  }
  static std::shared_ptr<tls_context> ric_ctx()
  {
    return ctx(role::server, file("a/ric.crt"), file("a/ric.key"), file("a/ca.crt"));
  }

  static deploy::scratch* dirs_;
  static bool ok_;
};
deploy::scratch* Certs::dirs_ = nullptr;
bool Certs::ok_ = false;

// Moves ciphertext both ways, at most step bytes per feed, until neither
// end has anything to say.
void pump(tls_session& a, tls_session& b, size_t step)
{
  // The limit turns two ends that answer each other forever into a test failure instead of a hang.
  // A step of 0 would never advance the inner loop, so callers pass at least 1.
  for (int round = 0; round < 10000; ++round) {
    bool moved = false;
    // Output of a is delivered before b is drained, so b's answer to it travels in the same round.
    // Passing the client first lets its hello start the exchange.
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      std::vector<uint8_t> wire;
      from->take_output(&wire);
      for (size_t at = 0; at < wire.size(); at += step) {
        moved = true;
        // The last piece is trimmed to what is left: 12 bytes at step 5 go as 5, 5 and 2. The
        // result of feed is not looked at, because an end that refuses may still have an alert to
        // send, which the next drain carries over.
        to->feed(std::span<uint8_t const>(wire).subspan(at, std::min(step, wire.size() - at)));
      }
    }
    if (!moved) return;
  }
  ADD_FAILURE() << "the ends never went quiet";
}

TEST_F(Certs, WhoMayConnect)
{
  struct row {
    char const* name;
    std::string client_cert, client_key, client_ca, server_name;
    std::string server_cert, server_key;
    bool ok;
    char const* server_error;  // a part of the server's error when refused (empty: any)
    char const* client_error;
  };
  std::string const a = "a/", b = "b/";
  row const rows[] = {
      {"a node of the CA, the RIC named by address", a + "gnb-001-01-1.crt", a + "gnb-001-01-1.key", a + "ca.crt",
       "127.0.0.1", a + "ric.crt", a + "ric.key", true, "", ""},
      {"the RIC named by DNS name", a + "gnb-001-01-2.crt", a + "gnb-001-01-2.key", a + "ca.crt", "localhost",
       a + "ric.crt", a + "ric.key", true, "", ""},
      {"a node of another CA", b + "gnb-001-01-1.crt", b + "gnb-001-01-1.key", a + "ca.crt", "", a + "ric.crt",
       a + "ric.key", false, "unable to get local issuer", ""},
      {"an expired node certificate", a + "gnb-001-01-9.crt", a + "gnb-001-01-9.key", a + "ca.crt", "", a + "ric.crt",
       a + "ric.key", false, "expired", ""},
      {"a RIC of another CA", a + "gnb-001-01-1.crt", a + "gnb-001-01-1.key", a + "ca.crt", "", b + "ric.crt",
       b + "ric.key", false, "", "unable to get local issuer"},
      {"a RIC under another name", a + "gnb-001-01-1.crt", a + "gnb-001-01-1.key", a + "ca.crt", "ric.example",
       a + "ric.crt", a + "ric.key", false, "", "mismatch"},
      {"a node certificate posing as the RIC", a + "gnb-001-01-1.crt", a + "gnb-001-01-1.key", a + "ca.crt", "",
       a + "gnb-001-01-2.crt", a + "gnb-001-01-2.key", false, "", "purpose"},
      {"a RIC certificate posing as a node", a + "ric.crt", a + "ric.key", a + "ca.crt", "", a + "ric.crt",
       a + "ric.key", false, "purpose", ""},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    // The server trusts a/ca.crt in each row, and so does the client, so the rows about another CA
    // differ in the certificate shown and not in whom the ends trust.
    auto sc = ctx(role::server, file(r.server_cert), file(r.server_key), file("a/ca.crt"));
    auto cc = ctx(role::client, file(r.client_cert), file(r.client_key), file(r.client_ca), r.server_name);
    ASSERT_TRUE(sc && cc);
    tls_session server(sc), client(cc);
    pump(client, server, 1 << 20);
    if (r.ok) {
      ASSERT_EQ(server.state(), tls_state::established) << server.error();
      ASSERT_EQ(client.state(), tls_state::established) << client.error();
      // Cuts the two-character directory and the four-character extension: "a/gnb-001-01-1.crt"
      // has 18 characters, and 12 from position 2 are "gnb-001-01-1".
      std::string const node = r.client_cert.substr(2, r.client_cert.size() - 6);
      EXPECT_EQ(server.peer_cn(), node);
      EXPECT_EQ(client.peer_cn(), "pkt-sm-ric");
    } else {
      // One end refuses; the other learns of it from the alert, at its next
      // read when it had already finished its part of the handshake.
      std::vector<uint8_t> none;
      // In TLS 1.3 the client sends its certificate along with its last handshake message, so it
      // can count itself established before the server has judged it. The reads bring both ends to
      // their final state before the states are compared.
      EXPECT_FALSE(client.read(&none, 1));
      EXPECT_FALSE(server.read(&none, 1));
      EXPECT_EQ(server.state(), tls_state::failed);
      EXPECT_EQ(client.state(), tls_state::failed);
      // A refused peer must leave no name behind that a caller could take for a verified one.
      EXPECT_TRUE(server.peer_cn().empty());
      // Searching for an empty string finds it at position 0, so a row with an empty text accepts
      // whatever the error says.
      EXPECT_NE(server.error().find(r.server_error), std::string::npos) << server.error();
      EXPECT_NE(client.error().find(r.client_error), std::string::npos) << client.error();
    }
  }
}

TEST_F(Certs, AClientWithoutCertificateIsRefused)
{
  // A plain OpenSSL client is used because it can be left without a certificate. By default it
  // does not verify the server either, so the outcome rests on the server's demand for a client
  // certificate.
  SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(bare, nullptr);
  SSL* ssl = SSL_new(bare);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs, so SSL_free releases them. It reads from in and
  // writes to out.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  tls_session server(ric_ctx());
  // Each turn carries the client's bytes over, the server's bytes back and the client's reply over
  // again. The turn limit ends the loop should the server stay in its handshake.
  for (int i = 0; i < 8 && server.state() == tls_state::handshaking; ++i) {
    SSL_do_handshake(ssl);
    std::vector<uint8_t> wire(BIO_ctrl_pending(out));
    BIO_read(out, wire.data(), static_cast<int>(wire.size()));
    server.feed(wire);
    std::vector<uint8_t> back;
    server.take_output(&back);
    BIO_write(in, back.data(), static_cast<int>(back.size()));
    SSL_do_handshake(ssl);
    wire.resize(BIO_ctrl_pending(out));
    BIO_read(out, wire.data(), static_cast<int>(wire.size()));
    server.feed(wire);
  }
  EXPECT_EQ(server.state(), tls_state::failed);
  EXPECT_NE(server.error().find("certificate"), std::string::npos) << server.error();
  SSL_free(ssl);
  SSL_CTX_free(bare);
}

TEST_F(Certs, OnlyTls13IsSpoken)
{
  // A client that offers at most TLS 1.2, with a good certificate.
  SSL_CTX* old = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(old, TLS1_2_VERSION);
  // The certificate and key are good ones, so the protocol version is what is left to refuse.
  ASSERT_EQ(SSL_CTX_use_certificate_file(old, file("a/gnb-001-01-1.crt").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(old, file("a/gnb-001-01-1.key").c_str(), SSL_FILETYPE_PEM), 1);
  SSL* ssl = SSL_new(old);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  std::vector<uint8_t> hello(BIO_ctrl_pending(out));
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  tls_session server(ric_ctx());
  // The version is settled from the client's hello, so this single feed must already fail and no
  // further exchange is needed.
  EXPECT_FALSE(server.feed(hello));
  EXPECT_NE(server.error().find("unsupported protocol"), std::string::npos) << server.error();
  SSL_free(ssl);
  SSL_CTX_free(old);
}

TEST_F(Certs, GarbageIsAnErrorValue)
{
  struct row {
    char const* name;
    std::vector<uint8_t> bytes;
  };
  row const rows[] = {
      {"an HTTP request",
       {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'}},
      {"a record header announcing 64 KiB", {0x16, 0x03, 0x01, 0xff, 0xff, 0x00}},
      {"an alert before any hello", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    tls_session server(ric_ctx());
    // The first bytes may be too few to judge, so an accepted feed is followed by 70000 more. That
    // exceeds 65535, the largest length a record header can announce, so the session cannot still
    // be waiting for the rest of a record.
    EXPECT_FALSE(server.feed(r.bytes) && server.feed(std::vector<uint8_t>(70000, 0x41)));
    EXPECT_EQ(server.state(), tls_state::failed);
    EXPECT_FALSE(server.error().empty());
    std::vector<uint8_t> plain;
    EXPECT_FALSE(server.read(&plain, 1024));
    // plain is still empty here: a failed session refuses even a write of nothing.
    EXPECT_FALSE(server.write(plain));
    EXPECT_TRUE(plain.empty());
  }
}

TEST_F(Certs, BytesArriveWholeHoweverTheWireSplits)
{
  auto cc = ctx(role::client, file("a/gnb-001-01-1.crt"), file("a/gnb-001-01-1.key"), file("a/ca.crt"), "127.0.0.1");
  // A TLS record carries at most 16384 bytes of plaintext, so 100000 bytes need at least seven
  // records, while 3000 fit in one.
  std::vector<uint8_t> up(100000), down(3000);
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<uint8_t>(i * 13 + 1);
  // Step 1 cuts inside each record header and body, and 1 << 20 is more than the whole upload, so
  // several records can arrive in one feed.
  for (size_t step : {size_t{1}, size_t{5}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(step);
    tls_session server(ric_ctx()), client(cc);
    // Written before the handshake ends: held, then sent.
    ASSERT_TRUE(client.write(up));
    pump(client, server, step);
    ASSERT_TRUE(server.established() && client.established());
    ASSERT_TRUE(server.write(down));
    pump(client, server, step);
    std::vector<uint8_t> got_up, got_down;
    // A bounded read leaves the rest inside, counted as buffered.
    ASSERT_TRUE(server.read(&got_up, 1000));
    EXPECT_EQ(got_up.size(), 1000u);
    // The bound allows one full record of 16384 bytes not to be counted: 100000 - 1000 - 16384 =
    // 82616.
    EXPECT_GE(server.buffered(), up.size() - 1000 - 16384);
    // read appends up to its limit, so this adds the remaining 99000 bytes to the 1000 already
    // there, and the whole can be compared with what was sent.
    ASSERT_TRUE(server.read(&got_up, up.size()));
    ASSERT_TRUE(client.read(&got_down, down.size()));
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);
    client.shutdown();
    pump(client, server, step);
    std::vector<uint8_t> none;
    // An orderly close is no error: read succeeds with nothing and the state is closed, whereas a
    // failed session makes read return false.
    ASSERT_TRUE(server.read(&none, 1));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(server.state(), tls_state::closed);
  }
}

TEST_F(Certs, ContextsRefuseBadFiles)
{
  std::string const a = file("a/");
  struct row {
    char const* name;
    std::string cert, key, ca;
    char const* error;
  };
  row const rows[] = {
      {"a missing certificate", a + "none.crt", a + "ric.key", a + "ca.crt", "certificate"},
      {"a key that is not the certificate's", a + "ric.crt", a + "gnb-001-01-1.key", a + "ca.crt", "mismatch"},
      {"a certificate as the key", a + "ric.crt", a + "ric.crt", a + "ca.crt", "private key"},
      {"a missing CA", a + "ric.crt", a + "ric.key", a + "none.crt", "CA"},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    std::string err;
    EXPECT_EQ(tls_context::make(tls_settings{role::server, r.cert, r.key, r.ca, ""}, &err), nullptr);
    EXPECT_NE(err.find(r.error), std::string::npos) << err;
  }
}

TEST_F(Certs, PrivateKeysAreOwnerOnly)
{
  for (char const* k : {"a/ca.key", "a/ric.key", "a/gnb-001-01-1.key", "b/gnb-001-01-1.key"}) {
    SCOPED_TRACE(k);
    struct stat st {};
    ASSERT_EQ(stat(file(k).c_str(), &st), 0);
    // The mask drops the file type bits. The comparison is exact, so a group, other or execute bit
    // fails it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(Certs, MakeCertsRefusesNamesThatCouldSteerIt)
{
  // A node id becomes a file name and a certificate subject: nothing that
  // could reach another directory or another subject field gets through.
  for (char const* bad : {"../evil", "a/b", "gnb/CN=other", "x;touch y", ".hidden", "-rf", "sp ace"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(deploy::make_certs(dirs_->path("bad"), {bad}, dirs_->path("")));
  }
  // "../evil" taken from directory bad would land here, one level up.
  EXPECT_FALSE(std::filesystem::exists(dirs_->path("evil.key")));
  EXPECT_FALSE(std::filesystem::exists(dirs_->path("bad/ca.key"))) << "refused before anything is made";
}

}  // namespace
