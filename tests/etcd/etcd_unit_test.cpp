// SPDX-License-Identifier: MIT
// The parts of the etcd engine that need no cluster: the name parser,
// base64, the request body that carries a password, and the road from a
// member's failure to errno and retry.  Linked against the engine's
// object library alone.
#include "../../lib/libc/db/etcd/etcd_errno.h"
#include "../../lib/libc/db/etcd/etcd_settings.h"
#include "../../lib/libc/db/etcd/etcd_wire.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Feeds parse_etcd_name good names, comparing each host, port and prefix it fills in, then bad
// ones, which must come back as EINVAL in the return value. Hosts and ports stay strings, and an
// IPv6 host loses its brackets: [::1]:2 becomes "::1" and "2".
TEST(EtcdName, ReadsMembersAndPrefixWithTheSchemeInAnyCase)
{
	const struct {
		const char *name;
		std::vector<std::pair<std::string, std::string>> members;
		// The prefix is the rest of the name after the slash that ends the member list, byte for
		// byte: "a/b//" keeps its inner and trailing slashes, and "x y" its space.
		std::string prefix;
	} good[] = {
		{"etcd://127.0.0.1:2379/p", {{"127.0.0.1", "2379"}}, "p"},
		{"ETCD://h:1/p", {{"h", "1"}}, "p"},
		{"Etcd://h:65535/a/b//", {{"h", "65535"}}, "a/b//"},
		{"etcd://a:1,[::1]:2,b.example:3/x y", {{"a", "1"}, {"::1", "2"}, {"b.example", "3"}}, "x y"},
	};
	for (const auto &c : good) {
		SCOPED_TRACE(c.name);
		EtcdName out;
		ASSERT_EQ(parse_etcd_name(c.name, out), 0);
		EXPECT_EQ(out.prefix, c.prefix);
		// This has to be an ASSERT, since the loop below indexes out.members by the expected count
		// and would read past its end if the parser returned fewer.
		ASSERT_EQ(out.members.size(), c.members.size());
		for (size_t i = 0; i < c.members.size(); i++) {
			EXPECT_EQ(out.members[i].host, c.members[i].first);
			EXPECT_EQ(out.members[i].port, c.members[i].second);
		}
	}
	// Ports 0 and 65536 lie just outside the accepted 1 to 65535, and 02379 is refused for its
	// leading zero though its value is in range. A bare ::1:2379 is refused because only brackets
	// tell the colons of the address from the one before the port. An empty prefix is refused with
	// or without the slash.
	for (const char *bad : {"etcd://", "etcd://127.0.0.1:2379", "etcd://127.0.0.1:2379/", "etcd://127.0.0.1/p",
		     "etcd://127.0.0.1:0/p", "etcd://127.0.0.1:65536/p", "etcd://127.0.0.1:02379/p",
		     "etcd://127.0.0.1:23a/p", "etcd://127.0.0.1:2379,/p", "etcd://:2379/p", "etcd://[::1:2379/p",
		     "etcd://[::1]2379/p", "etcd://::1:2379/p", "etcdx://h:1/p", "etc://h:1/p", "etcd:/h:1/p",
		     "/tmp/etcd://h:1/p", "h:1/p"}) {
		EtcdName out;
		EXPECT_EQ(parse_etcd_name(bad, out), EINVAL) << bad;
	}
}

TEST(EtcdBase64, EncodesAndDecodesEveryByte)
{
	// The lengths 0 to 6 take in both paddings and none. The last vector needs its explicit length
	// because it starts with a NUL; its 24 bits split into 0, 15, 63 and 62, which gives "AP/+"
	// and so reaches the last two characters of the alphabet.
	const std::pair<std::string, std::string> vectors[] = {
		{"", ""},
		{"f", "Zg=="},
		{"fo", "Zm8="},
		{"foo", "Zm9v"},
		{"foob", "Zm9vYg=="},
		{"fooba", "Zm9vYmE="},
		{"foobar", "Zm9vYmFy"},
		{std::string("\0\xff\xfe", 3), "AP/+"},
	};
	for (const auto &[bytes, text] : vectors) {
		EXPECT_EQ(base64_encode(bytes), text);
		std::string decoded;
		EXPECT_TRUE(base64_decode(text, decoded)) << text;
		EXPECT_EQ(decoded, bytes);
	}
	std::string all;
	for (int i = 0; i < 256; i++)
		all += static_cast<char>(i);
	// 37 leaves a remainder of 1 when divided by 3, so successive lengths 0, 37, 74, 111 cycle
	// through no padding, two signs and one.
	for (size_t n = 0; n <= all.size(); n += 37) {
		std::string decoded;
		ASSERT_TRUE(base64_decode(base64_encode(all.substr(0, n)), decoded));
		EXPECT_EQ(decoded, all.substr(0, n));
	}
	std::string url_safe;
	// The decoder also takes the URL-safe alphabet, where - stands for + and _ for /, so this
	// gives the same three bytes as "AP/+" above.
	EXPECT_TRUE(base64_decode("AP_-", url_safe));
	EXPECT_EQ(url_safe, std::string("\0\xff\xfe", 3));
	// One character left over after whole groups of four, as in "A" and "AAAAA", carries only 6
	// bits, too few for a byte. The other two hold characters of neither alphabet.
	for (const char *bad : {"A", "AAAAA", "A*==", "Zm9v!"}) {
		std::string out;
		EXPECT_FALSE(base64_decode(bad, out)) << bad;
	}
}

TEST(EtcdWire, AuthenticationBodyIsJsonOfTheUserAndPassword)
{
	// A quote, a backslash, a newline and a control byte all need escaping in JSON, and the last
	// two bytes are one UTF-8 character. Parsing the body back shows that each survives.
	std::string password = std::string("p\"w\\d\n\x01", 7) + "\xc3\xa9";
	std::string body = authenticate_body("us\"er", password);
	Json parsed = Json::parse(body);
	EXPECT_EQ(parsed["name"], "us\"er");
	EXPECT_EQ(parsed["password"], password);
	// A string that grows by appending moves to larger buffers and leaves pieces of the password
	// in the freed ones. Capacity equal to size is the sign that this did not happen.
	EXPECT_EQ(body.capacity(), body.size()) << "the body was built in one buffer of its size";
}

TEST(EtcdWire, KeysOfDifferentPrefixesNeverMeet)
{
	// The prefixes are chosen to sort close to "p": one continues with the byte just above the NUL
	// that ends a prefix in a key, the other with the same r that marks a record.
	EtcdKeys a("p"), b("p\x01"), c("pr");
	EXPECT_EQ(a.record("k"), std::string("p\0rk", 4));
	EXPECT_EQ(a.record_key_of(a.record("k")), "k");
	EXPECT_LT(a.record(""), a.record("k"));
	// The end of the range is exclusive and must lie above any record key, even one made of the
	// highest byte.
	EXPECT_LT(a.record(std::string(3, '\xff')), a.end());
	std::string receipt = a.receipt("id");
	EXPECT_TRUE(receipt < a.first() || receipt >= a.end()) << "no receipt is among the records";
	EXPECT_NE(receipt, a.marker());
	for (const EtcdKeys *other : {&b, &c}) {
		// Two half-open ranges are apart when one starts at or after the end of the other, so
		// either order passes.
		EXPECT_TRUE(other->first() >= a.end() || other->end() <= a.first());
		EXPECT_TRUE(other->receipt("id") >= a.end() || other->receipt("id") < a.first());
	}
}

TEST(EtcdErrno, ClusterErrorsAreClassifiedByTheirStatusCode)
{
	// The code is looked at first and the message only refines it: "no leader" under
	// grpc_unavailable is retried elsewhere, but under grpc_unknown it is EIO, and code 99 gains
	// nothing from familiar words. Under grpc_invalid_argument the message alone decides between
	// E2BIG, EINVAL and EACCES.
	const struct {
		long code;
		const char *message;
		int err;
		Retry retry;
	} cases[] = {
		{grpc_invalid_argument, "etcdserver: request is too large", E2BIG, Retry::no},
		{grpc_invalid_argument, "etcdserver: too many operations in txn request", E2BIG, Retry::no},
		{grpc_invalid_argument, "etcdserver: duplicate key given in txn request", EINVAL, Retry::no},
		{grpc_invalid_argument, "etcdserver: authentication failed, invalid user ID or password", EACCES,
			Retry::no},
		{grpc_invalid_argument, "etcdserver: user name is empty", EACCES, Retry::no},
		{grpc_invalid_argument, "etcdserver: revision of auth store is old", EACCES, Retry::authenticate},
		{grpc_invalid_argument, "auth: revision in header is old", EACCES, Retry::authenticate},
		{grpc_unauthenticated, "etcdserver: invalid auth token", EACCES, Retry::authenticate},
		{grpc_permission_denied, "etcdserver: permission denied", EACCES, Retry::no},
		{grpc_failed_precondition, "etcdserver: authentication is not enabled", ENOTSUP, Retry::no},
		{grpc_failed_precondition, "etcdserver: user name not found", EACCES, Retry::no},
		{grpc_failed_precondition, "etcdserver: not leader", ETIMEDOUT, Retry::elsewhere},
		{grpc_resource_exhausted, "etcdserver: mvcc: database space exceeded", ENOSPC, Retry::no},
		{grpc_resource_exhausted, "etcdserver: too many requests", ETIMEDOUT, Retry::elsewhere},
		{grpc_resource_exhausted, "grpc: received message larger than max (3145828 vs. 2097152)", E2BIG,
			Retry::no},
		{grpc_out_of_range, "etcdserver: mvcc: required revision has been compacted", ENODATA, Retry::no},
		{grpc_data_loss, "etcdserver: corrupt cluster", EIO, Retry::no},
		{grpc_unimplemented, "", EPROTO, Retry::no},
		// One code, whatever the words: another member may serve.
		{grpc_unavailable, "etcdserver: no leader", ETIMEDOUT, Retry::elsewhere},
		{grpc_unavailable, "etcdserver: leader changed", ETIMEDOUT, Retry::elsewhere},
		{grpc_unavailable, "etcdserver: request timed out", ETIMEDOUT, Retry::elsewhere},
		{grpc_unavailable, "words never seen", ETIMEDOUT, Retry::elsewhere},
		{grpc_deadline_exceeded, "context deadline exceeded", ETIMEDOUT, Retry::elsewhere},
		{grpc_cancelled, "context canceled", ETIMEDOUT, Retry::elsewhere},
		// What nothing here explains ends the call; a write may have run.
		{grpc_unknown, "etcdserver: no leader", EIO, Retry::unknown},
		{grpc_internal, "", EIO, Retry::unknown},
		{grpc_aborted, "", EIO, Retry::unknown},
		{99, "etcdserver: request is too large", EIO, Retry::unknown},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.code) + " " + c.message);
		Verdict v = verdict_of_error(c.code, c.message);
		EXPECT_EQ(v.err, c.err);
		EXPECT_EQ(v.retry, c.retry);
	}
	// The table has no column for sent, so it is checked here for one error that is retried and
	// one that is not.
	EXPECT_TRUE(verdict_of_error(grpc_unavailable, "").sent) << "a write sent may have been applied";
	EXPECT_TRUE(verdict_of_error(grpc_internal, "").sent);
}

TEST(EtcdErrno, AnswersAndTransfers)
{
	// Status 400 has three outcomes here: a JSON error with a code is judged by that code, while
	// plain text is judged by its words. A JSON error without a code is EIO, as is a 200 whose
	// body does not parse.
	const struct {
		long status;
		const char *text;
		int err;
		Retry retry;
	} answers[] = {
		{200, R"({"header":{"revision":"5"}})", 0, Retry::no},
		{400, R"({"error":"etcdserver: request is too large","code":3})", E2BIG, Retry::no},
		{503, R"({"error":"etcdserver: no leader","code":14})", ETIMEDOUT, Retry::elsewhere},
		{500, R"({"error":"x"})", EIO, Retry::unknown},
		{500, R"({"header":{}})", EIO, Retry::unknown},
		{200, "not json", EIO, Retry::unknown},
		{502, "Bad Gateway", EIO, Retry::unknown},
		{404, "Not Found", EPROTO, Retry::no},
		{403, "forbidden", EACCES, Retry::no},
		{400, "certificate has a CommonName", EACCES, Retry::no},
		{400, "Client sent an HTTP request to an HTTPS server.", EPROTO, Retry::elsewhere},
	};
	for (const auto &a : answers) {
		SCOPED_TRACE(a.text);
		// With exceptions off, text that is not JSON yields a discarded value instead of a throw,
		// so the verdict must cope with one; the raw text goes along for its words.
		Json reply = Json::parse(a.text, nullptr, false);
		Verdict v = verdict_of_answer(a.status, a.text, reply);
		EXPECT_EQ(v.err, a.err);
		EXPECT_EQ(v.retry, a.retry);
	}

	const struct {
		CURLcode code;
		bool sent;
		int os_errno;
		// The words settle what the curl code leaves open: CURLE_SSL_CONNECT_ERROR is ENOKEY for
		// "certificate required" but ETIMEDOUT for "handshake failure".
		const char *words;
		int err;
		Retry retry;
		// Compared with the verdict's sent, which is not simply the sent passed in: a timeout
		// keeps it, but a refused connection turns true into false, since no member can have
		// applied the write.
		bool maybe_applied;
		// Here absent goes with a refused connection, an unreachable host or an unresolved name,
		// and settings with certificate trouble. A connect that timed out is neither.
		Unreached unreached;
	} transfers[] = {
		{CURLE_COULDNT_CONNECT, true, ECONNREFUSED, "", ECONNREFUSED, Retry::elsewhere, false,
			Unreached::absent},
		{CURLE_COULDNT_CONNECT, false, EHOSTUNREACH, "", EHOSTUNREACH, Retry::elsewhere, false,
			Unreached::absent},
		{CURLE_COULDNT_CONNECT, false, ETIMEDOUT, "", ETIMEDOUT, Retry::elsewhere, false, Unreached::no},
		{CURLE_COULDNT_RESOLVE_HOST, false, 0, "", ENXIO, Retry::elsewhere, false, Unreached::absent},
		{CURLE_OPERATION_TIMEDOUT, false, 0, "", ETIMEDOUT, Retry::elsewhere, false, Unreached::no},
		{CURLE_OPERATION_TIMEDOUT, true, 0, "", ETIMEDOUT, Retry::elsewhere, true, Unreached::no},
		{CURLE_GOT_NOTHING, true, 0, "", ETIMEDOUT, Retry::elsewhere, true, Unreached::no},
		{CURLE_RECV_ERROR, true, ECONNRESET, "Connection reset by peer", ETIMEDOUT, Retry::elsewhere, true,
			Unreached::no},
		// A member's TLS alert refusing the client's certificate: the
		// request was read by nobody, whatever went out.
		{CURLE_RECV_ERROR, true, 0,
			"OpenSSL SSL_read: error:0A000412:SSL routines::sslv3 alert bad certificate", ENOKEY,
			Retry::elsewhere, false, Unreached::settings},
		{CURLE_SSL_CONNECT_ERROR, false, 0, "error:0A00045C:SSL routines::tlsv13 alert certificate required",
			ENOKEY, Retry::elsewhere, false, Unreached::settings},
		{CURLE_SSL_CONNECT_ERROR, false, 0, "SSL_ERROR_SYSCALL in connection", ETIMEDOUT, Retry::elsewhere,
			false, Unreached::no},
		{CURLE_SSL_CONNECT_ERROR, false, 0, "sslv3 alert handshake failure", ETIMEDOUT, Retry::elsewhere, false,
			Unreached::no},
		{CURLE_PEER_FAILED_VERIFICATION, false, 0, "unable to get local issuer certificate", EKEYREJECTED,
			Retry::elsewhere, false, Unreached::settings},
		{CURLE_SSL_CACERT_BADFILE, false, 0, "", EKEYREJECTED, Retry::no, false, Unreached::settings},
		{CURLE_SSL_CERTPROBLEM, false, 0, "", ENOKEY, Retry::no, false, Unreached::settings},
		{CURLE_OUT_OF_MEMORY, false, 0, "", ENOMEM, Retry::no, false, Unreached::no},
	};
	for (const auto &t : transfers) {
		SCOPED_TRACE(std::string(curl_easy_strerror(t.code)) + " " + t.words);
		Verdict v = verdict_of_transfer(t.code, t.sent, t.os_errno, t.words);
		EXPECT_EQ(v.err, t.err);
		EXPECT_EQ(v.retry, t.retry);
		EXPECT_EQ(v.sent, t.maybe_applied);
		EXPECT_EQ(v.unreached, t.unreached);
	}
}

}  // namespace
