// The S3 client against the local S3 peer (tests/support/s3.py): moto with
// signature checking, and the fault proxy in front of it for the answers
// moto never gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/net/http.h"
#include "core/sink/object_keys.h"
#include "core/sink/s3/s3_conn.h"
#include "error_text.h"
#include "live.h"
#include "platform/cancel.h"
#include "platform/digest.h"

namespace quarry::sink::s3 {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::live_env;
using testing::transfer_message;

// Byte i is (7i + i/251) mod 256. The first term alone would repeat every 256 bytes; the second
// moves it on by one every 251, so byte 0 is 0 and byte 256 is 1. The whole pattern repeats after
// 64,256 bytes, and 5 MiB is no multiple of that, so ranges or parts put together in the wrong
// order fail a comparison.
std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return out;
}

// Gives the lowercase hex digest that request() takes beside a body it signs. It must be computed
// over exactly the bytes sent.
std::string sha_hex(std::string_view body) { return platform::hex_lower(platform::sha256(body)); }

// Shared by both suites: the two aliases below give one fixture two suite names. Each test works
// under its own key prefix, scripts the proxy with fault(), and then checks results, the proxy's
// log and the recorded waits. Log counts are exact, so a request added to a test changes the
// numbers it expects.
class LiveS3 : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_S3_ENDPOINT");
        endpoint_ = live_env("QUARRY_TEST_S3_ENDPOINT");
        proxy_ = live_env("QUARRY_TEST_S3_PROXY");
        bucket_ = live_env("QUARRY_TEST_S3_BUCKET");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite and test name make the prefix, as in "t-LiveS3Objects-EveryOperation/". The bucket
        // is shared, and this is what lets a test compare a listing of its prefix with an exact
        // vector.
        prefix_ = std::string("t-") + info->test_suite_name() + "-" + info->name() + "/";
        // Starts the test with an empty request log, which the later size checks on log() count
        // from.
        control("/_proxy/reset", "");
    }

    // The peer's bucket through the proxy (or straight to moto), with the
    // waits between attempts recorded instead of slept.
    [[nodiscard]] S3Conn conn(bool through_proxy = true, std::string secret = {}, std::string key = {}) {
        // An empty argument means the peer's real credential, so a test can replace the secret
        // alone or the secret and the key together.
        if (secret.empty()) secret = live_env("QUARRY_TEST_S3_SECRET");
        if (key.empty()) key = live_env("QUARRY_TEST_S3_KEY");
        S3Hooks hooks;
        // The hook captures this fixture, so a connection made here must not outlive the test.
        // Since nothing sleeps, the retry tests read the backoff from waits_ and still finish
        // quickly.
        hooks.wait = [this](std::chrono::milliseconds w, const platform::CancelToken&) { waits_.push_back(w); };
        // Each value is encoded because it sits inside a query string: the endpoint holds "://",
        // and a secret may hold "/" or "+", as the one in WrongCredentialsAreRefused does.
        return S3Conn::parse("s3://" + bucket_ + "?endpoint=" + enc_seg(through_proxy ? proxy_ : endpoint_) +
                                 "&access_key_id=" + enc_seg(key) + "&secret_access_key=" + enc_seg(secret),
                             std::nullopt, hooks);
    }

    std::string control(const std::string& path, const std::string& body) {
        http::Request req;
        // Reading the log is a GET; the reset and the fault script are POSTs.
        req.method = path == "/_proxy/log" ? "GET" : "POST";
        req.url = proxy_ + path;
        req.body = body;
        const http::Response r = control_client_.send(req);
        // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which does not
        // compile in a function that returns a string.
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
    // Scripts the proxy's next answers. "method" and "contains" narrow which requests match, and
    // with neither the next request is hit whatever it is. "times" is how many matching requests
    // are used up; without it one is, which UploadListingFollowsItsMarkers relies on to get its
    // second page from moto.
    void fault(const Json& f) { (void)control("/_proxy/fault", f.dump()); }
    // The method and raw path of every request the proxy saw since SetUp.
    std::vector<std::string> log() {
        std::vector<std::string> out;
        for (const auto& e : Json::parse(control("/_proxy/log", "")))
            out.push_back(e[0].get<std::string>() + " " + e[1].get<std::string>());
        return out;
    }

    // A multipart upload begun through the plain request.
    std::string begin_upload(const S3Conn& c, const std::string& key) {
        // The empty value is sent as "uploads=", the same text the upload listing carries. A fault
        // that matches on "uploads=" must therefore be set after this call, or it would answer
        // this request instead.
        const std::string body = c.check(
            c.request("POST", c.uri_for(key), {{"uploads", ""}}, {}, kEmptyHash, {}, cancel_), "create multipart");
        const auto id = xml_tag(body, "UploadId");
        // A failed check is recorded but the test goes on with an empty id, because this function
        // has to return a string.
        EXPECT_TRUE(id && !id->empty()) << body;
        return id.value_or("");
    }

    std::string endpoint_, proxy_, bucket_, prefix_;
    // Filled by the hook in conn(), one entry per wait between attempts. Tests with several phases
    // clear it before each, so that a phase counts its own waits.
    std::vector<std::chrono::milliseconds> waits_;
    // Passed to the calls because they take a token; no test here cancels it.
    platform::CancelToken cancel_;
    // Separate from the S3 connections, so control requests are neither signed nor recorded in
    // waits_. They do not appear in the proxy's log either, which is why log() can be called twice
    // in a test without changing the count.
    http::Client control_client_{http::Settings{}};
};

using LiveS3Objects = LiveS3;
using LiveS3Faults = LiveS3;

// Runs the object and multipart calls once against moto, then checks the exact request lines. The
// order matters: the refused aborts come last, after the log and waits_ have been checked for the
// plain run.
TEST_F(LiveS3Objects, EveryOperation) {
    const S3Conn c = conn();
    const std::string data = pattern(300);
    c.put_object(prefix_ + "a.bin", data, cancel_);
    c.put_object(prefix_ + "empty", "", cancel_);
    EXPECT_EQ(c.get_object(prefix_ + "a.bin", cancel_), data);
    EXPECT_EQ(c.get_object(prefix_ + "empty", cancel_), "");
    // The arguments are offset and length, so this reads bytes 100 to 127. The next check reads
    // offset 299, the last byte of the 300.
    EXPECT_EQ(c.get_range(prefix_ + "a.bin", 100, 28, cancel_), data.substr(100, 28));
    EXPECT_EQ(c.get_range(prefix_ + "a.bin", 299, 1, cancel_), data.substr(299));
    const std::string missing = transfer_message([&] { (void)c.get_object(prefix_ + "missing", cancel_); });
    EXPECT_TRUE(missing.starts_with("s3 get " + prefix_ + "missing: 404 Not Found <?xml")) << missing;
    EXPECT_NE(missing.find("NoSuchKey"), std::string::npos) << missing;
    // The range read's error ends at the status, while get_object above also quotes the XML body.
    // The full comparison here pins that difference.
    EXPECT_EQ(transfer_message([&] { (void)c.get_range(prefix_ + "missing", 0, 10, cancel_); }),
              "s3 range get " + prefix_ + "missing: 404 Not Found");

    EXPECT_EQ(c.list(prefix_, cancel_), (std::vector<std::string>{prefix_ + "a.bin", prefix_ + "empty"}));
    // An empty prefix lists the whole bucket, where other tests may have left keys, so this looks
    // for one key instead of comparing the list.
    const auto all = c.list("", cancel_);
    EXPECT_NE(std::find(all.begin(), all.end(), prefix_ + "a.bin"), all.end());
    c.delete_object(prefix_ + "a.bin", cancel_);
    c.delete_object(prefix_ + "missing", cancel_);  // S3 answers 204 for a missing key too
    EXPECT_EQ(c.list(prefix_, cancel_), (std::vector<std::string>{prefix_ + "empty"}));

    const std::string upload_key = prefix_ + "upload.bin";
    const std::string id = begin_upload(c, upload_key);
    const auto uploads = c.list_multipart_uploads(prefix_, cancel_);
    EXPECT_EQ(uploads, (std::vector<std::pair<std::string, std::string>>{{upload_key, id}}));
    c.abort_multipart(upload_key, id, cancel_);
    EXPECT_TRUE(c.list_multipart_uploads(prefix_, cancel_).empty());
    c.abort_multipart(upload_key, id, cancel_);  // gone already: 404 is success

    // The request lines as the proxy saw them: the empty prefix is sent, the
    // upload listing's empty value keeps its "=", nothing was retried.
    const auto lines = log();
    const std::string root = "/" + bucket_;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GET " + root + "?list-type=2&prefix="), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GET " + root + "?uploads=&prefix=" + enc_seg(prefix_)),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DELETE " + c.uri_for(upload_key) + "?uploadId=" + enc_seg(id)),
              lines.end());
    // No wait was recorded, so the 404 answers above, for the missing key and for the second
    // abort, were taken as final and not tried again.
    EXPECT_TRUE(waits_.empty());

    // A refused abort fails with its check text; the noted one carries on.
    fault({{"mode", "status"},
           {"status", 403},
           {"times", 2},
           {"method", "DELETE"},
           {"body", "<Error>AccessDenied</Error>"}});
    EXPECT_EQ(transfer_message([&] { c.abort_multipart(upload_key, "u1", cancel_); }),
              "s3 abort multipart: 403 Forbidden <Error>AccessDenied</Error>");
    // Uses up the second of the two scripted 403s; the abort above took the first. The delete that
    // follows is also a DELETE and would be refused if either abort had left a fault unused.
    c.abort_multipart_noted(upload_key, "u1", cancel_);
    c.delete_object(prefix_ + "empty", cancel_);
}

// A key holding every character that XML writes as an entity, a space and a
// non-ASCII letter: listed, read, copied and deleted by its listed name.
TEST_F(LiveS3Objects, KeyWithXmlCharactersRoundTrips) {
    const S3Conn c = conn(false);
    const std::string key = prefix_ + "a&b<c>'\" \xc3\xa9.txt";
    const std::string data = pattern(64);
    c.put_object(key, data, cancel_);
    const auto listed = c.list(prefix_, cancel_);
    // ASSERT, because listed[0] is read right after and an empty listing must stop the test here.
    ASSERT_EQ(listed, std::vector<std::string>{key});
    EXPECT_EQ(c.get_object(listed[0], cancel_), data);

    // The prefix is cut off and put back in front of "copy of", so the copy stays inside this
    // test's prefix and the clean-up loop below finds it.
    const std::string copy = prefix_ + "copy of " + listed[0].substr(prefix_.size());
    // The copy source is the bucket and the key, percent-encoded like a path:
    // in path-style addressing, the key's own request path.
    (void)c.check(
        c.request("PUT", c.uri_for(copy), {}, {}, kEmptyHash, {{"x-amz-copy-source", c.uri_for(listed[0])}}, cancel_),
        "copy");
    EXPECT_EQ(c.get_object(copy, cancel_), data);
    for (const auto& k : c.list(prefix_, cancel_)) c.delete_object(k, cancel_);
    EXPECT_TRUE(c.list(prefix_, cancel_).empty());
}

TEST_F(LiveS3Objects, ListingFollowsContinuationTokens) {
    // The writes go straight to moto, past the proxy, so the log holds nothing but the listing
    // requests counted below.
    const S3Conn direct = conn(false);
    std::set<std::string> want;
    // S3 returns at most 1,000 keys a page, so 1,005 need a second one.
    for (int i = 0; i < 1005; ++i) want.insert(prefix_ + "k" + std::to_string(i));
    // Written on a few threads: moto takes a few milliseconds per object.
    std::vector<std::string> keys(want.begin(), want.end());
    std::vector<std::thread> writers;
    for (size_t t = 0; t < 6; ++t) {
        writers.emplace_back([&, t] {
            // Each thread works on its own clone rather than sharing one connection.
            const S3Conn mine = direct.clone();
            // Thread t takes keys t, t + 6, t + 12 and so on, so no key is written twice. With
            // 1,005 keys, threads 0 to 2 write 168 each and threads 3 to 5 write 167.
            for (size_t i = t; i < keys.size(); i += 6) mine.put_object(keys[i], "x", cancel_);
        });
    }
    for (auto& w : writers) w.join();

    const S3Conn c = conn();
    const auto listed = c.list(prefix_, cancel_);
    // The size is checked as well as the set, because a set would hide a key listed twice, for
    // example at the page boundary.
    EXPECT_EQ(listed.size(), 1005u);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), want);
    const auto lines = log();
    // One request per page. ASSERT guards the two index reads that follow.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].find("continuation-token"), std::string::npos);
    EXPECT_NE(lines[1].find("&continuation-token="), std::string::npos) << lines[1];

    // An empty token ends a listing as its absence does.
    fault({{"mode", "answer"},
           {"contains", "list-type=2"},
           {"body", "<ListBucketResult><Contents><Key>" + prefix_ +
                        "x&amp;y</Key><LastModified>2026-01-02T03:04:05.678Z</LastModified><Size>7</Size></Contents>"
                        "<NextContinuationToken></NextContinuationToken></ListBucketResult>"}});
    EXPECT_EQ(c.list(prefix_, cancel_), std::vector<std::string>{prefix_ + "x&y"});
    // Just one request more than before: the empty token was not sent back as a request for
    // another page.
    EXPECT_EQ(log().size(), 3u);
    // The keys stay: the peer lives for one session, and no other test lists this prefix.
}

// Each Contents element is one object, whatever order its members come in
// and whatever other elements it holds; an entry that lacks its size or time
// (which the lease and the publication read), or names a key outside the
// prefix asked for, fails the listing with its text.
TEST_F(LiveS3Objects, ListingReadsEachEntryWholeOrFails) {
    const S3Conn c = conn();
    // Builds one listing page. A tail that is not empty follows the entries and also sets
    // IsTruncated to true, which is how the last case gets a truncated page with no token.
    auto page = [](const std::string& entries, const std::string& tail = "") {
        return "<ListBucketResult><IsTruncated>" + std::string(tail.empty() ? "false" : "true") + "</IsTruncated>" +
               entries + tail + "</ListBucketResult>";
    };
    const std::string time = "<LastModified>2026-01-02T03:04:05.678Z</LastModified>";
    const std::string a = "<Contents><Key>" + prefix_ + "a</Key>" + time + "<ETag>\"e\"</ETag><Size>12</Size></Contents>";
    // Members in another order, a second entry missing nothing.
    const std::string b = "<Contents><Size>0</Size><StorageClass>STANDARD</StorageClass>" + time + "<Key>" + prefix_ +
                          "b</Key></Contents>";
    fault({{"mode", "answer"}, {"contains", "list-type=2"}, {"body", page(a + b)}});
    const std::vector<ListedObject> listed = c.list_objects(prefix_, cancel_);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].key, prefix_ + "a");
    EXPECT_EQ(listed[0].size, 12u);
    // Microseconds since the Unix epoch: 2026-01-02T03:04:05Z is 1,767,323,045 seconds, and the
    // .678 adds 678,000 microseconds.
    EXPECT_EQ(listed[0].modified, 1767323045678000);
    EXPECT_EQ(listed[1].key, prefix_ + "b");
    EXPECT_EQ(listed[1].size, 0u);
    EXPECT_EQ(listed[1].modified, 1767323045678000);

    const std::string head = "s3 list of '" + prefix_ + "': an entry ";
    const std::string no_size = "<Contents><Key>" + prefix_ + "c</Key>" + time + "</Contents>";
    // A number with trailing text has to be refused as a whole; reading "12x" as 12 would give the
    // entry a wrong size.
    const std::string bad_size = "<Contents><Key>" + prefix_ + "c</Key>" + time + "<Size>12x</Size></Contents>";
    const std::string no_time = "<Contents><Key>" + prefix_ + "c</Key><Size>3</Size></Contents>";
    const std::string bad_time =
        "<Contents><Key>" + prefix_ + "c</Key><LastModified>yesterday</LastModified><Size>3</Size></Contents>";
    const std::string no_key = "<Contents>" + time + "<Size>3</Size></Contents>";
    // The messages quote the entry without its outer tags. "<Contents>" is 10 characters and
    // "</Contents>" is 11, hence substr(10, size - 21). In the first two cases a good entry stands
    // beside the bad one and must not save the listing. The key 't' is itself the beginning of the
    // prefix, so it catches a prefix test done the wrong way round.
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {page(a + no_size), head + "without its size: " + no_size.substr(10, no_size.size() - 21)},
        {page(bad_size + a), head + "whose size is no byte count: " + bad_size.substr(10, bad_size.size() - 21)},
        {page(no_time), head + "without its time: " + no_time.substr(10, no_time.size() - 21)},
        {page(bad_time), head + "whose time is no RFC 3339 time: " + bad_time.substr(10, bad_time.size() - 21)},
        {page(no_key), head + "without its key: " + no_key.substr(10, no_key.size() - 21)},
        {page(a + "<Contents><Key>other/t/part-00000.parquet</Key>" + time + "<Size>3</Size></Contents>"),
         "s3 list of '" + prefix_ +
             "' answered with the key 'other/t/part-00000.parquet', which is outside it — the endpoint does not "
             "list as the service does; nothing outside the folder was touched"},
        {page("<Contents><Key>t</Key>" + time + "<Size>3</Size></Contents>"),
         "s3 list of '" + prefix_ +
             "' answered with the key 't', which is outside it — the endpoint does not list as the service does; "
             "nothing outside the folder was touched"},
        {page(a, "<KeyCount>1</KeyCount>"),
         "s3 list of '" + prefix_ + "': a page marked truncated names no continuation token"},
    };
    for (const auto& k : cases) {
        // Each fault answers one request and each listing sends one, so no scripted page is left
        // over for the next case.
        fault({{"mode", "answer"}, {"contains", "list-type=2"}, {"body", k.body}});
        EXPECT_EQ(transfer_message([&] { (void)c.list_objects(prefix_, cancel_); }), k.message) << k.body;
    }
}

TEST_F(LiveS3Objects, UploadListingFollowsItsMarkers) {
    const S3Conn c = conn();
    const std::string real_key = prefix_ + "real";
    // Must come before the fault is set, because its own request also contains "uploads=". It is
    // the upload that moto's page returns after the scripted one.
    const std::string real_id = begin_upload(c, real_key);
    // A scripted first page: three keys, two upload ids, a key marker and an
    // empty upload-id marker. moto pages nothing, so the second page is its.
    fault({{"mode", "answer"},
           {"contains", "uploads="},
           {"body",
            "<ListMultipartUploadsResult><Upload><Key>" +
                prefix_ + "k1</Key><UploadId>u1</UploadId></Upload><Upload><UploadId>u2</UploadId><Key>" + prefix_ +
                "k2</Key></Upload><NextKeyMarker>k&amp;3</NextKeyMarker><NextUploadIdMarker></NextUploadIdMarker>"
                "</ListMultipartUploadsResult>"}});
    const auto uploads = c.list_multipart_uploads(prefix_, cancel_);
    // The second scripted entry has its id before its key, so the pairs must be read by tag and
    // not by position.
    EXPECT_EQ(uploads, (std::vector<std::pair<std::string, std::string>>{
                           {prefix_ + "k1", "u1"}, {prefix_ + "k2", "u2"}, {real_key, real_id}}));
    const auto lines = log();
    // The upload's POST, the scripted page and moto's page.
    ASSERT_EQ(lines.size(), 3u);
    // The marker "k&amp;3" is decoded to "k&3" and then encoded for the query as "k%263". The line
    // ends there: the empty upload-id marker is not sent.
    EXPECT_EQ(lines[2], "GET /" + bucket_ + "?uploads=&prefix=" + enc_seg(prefix_) + "&key-marker=k%263");

    // An abort goes to one entry's key and id: an entry without its id, or
    // one outside the prefix, fails the listing.
    const struct {
        std::string upload;
        std::string message;
    } cases[] = {
        {"<Key>" + prefix_ + "k3</Key>", "s3 list multipart uploads of '" + prefix_ +
                                             "': an entry without its key or upload id: <Key>" + prefix_ + "k3</Key>"},
        {"<Key>other/k</Key><UploadId>u9</UploadId>",
         "s3 list multipart uploads of '" + prefix_ +
             "' answered with the key 'other/k', which is outside it — the endpoint does not list as the service "
             "does; nothing outside the folder was touched"},
    };
    for (const auto& k : cases) {
        fault({{"mode", "answer"},
               {"contains", "uploads="},
               {"body", "<ListMultipartUploadsResult><Upload>" + k.upload + "</Upload></ListMultipartUploadsResult>"}});
        EXPECT_EQ(transfer_message([&] { (void)c.list_multipart_uploads(prefix_, cancel_); }), k.message);
    }
    // Closes the upload opened at the start, which the scripted pages did not touch.
    c.abort_multipart(real_key, real_id, cancel_);
}

// Signatures are checked: a wrong secret and an unknown key are refused,
// and the refusal quotes the service's answer but never the secret.
TEST_F(LiveS3Objects, WrongCredentialsAreRefused) {
    // Holds "/" and "+", so it reaches the client whole only if conn() encodes it. The search for
    // this exact text in the message further down depends on that.
    const std::string wrong = "Wr0ngSecretKeyValue/abcdefghijklmnop+XYZ";
    const std::string bad_secret =
        transfer_message([&] { conn(false, wrong).put_object(prefix_ + "x", "x", cancel_); });
    EXPECT_TRUE(bad_secret.starts_with("s3 put object: 403 Forbidden <?xml")) << bad_secret;
    EXPECT_NE(bad_secret.find("SignatureDoesNotMatch"), std::string::npos) << bad_secret;
    EXPECT_EQ(bad_secret.find(wrong), std::string::npos);
    // The quoted answer has to stay on one line of error text.
    EXPECT_EQ(bad_secret.find('\n'), std::string::npos);
    // Both the key and the secret are wrong here, yet the service names the key: it has no secret
    // to check a signature against.
    const std::string bad_key =
        transfer_message([&] { (void)conn(false, wrong, "AKIAUNKNOWNKEY000000").list(prefix_, cancel_); });
    EXPECT_TRUE(bad_key.starts_with("s3 list: 403 Forbidden ")) << bad_key;
    EXPECT_NE(bad_key.find("InvalidAccessKeyId"), std::string::npos) << bad_key;
}

// Parts go up unsigned, the completion and the copies signed: what the
// multipart upload and the destination's moves send.
TEST_F(LiveS3Objects, UnsignedPartsCompletionAndPartCopy) {
    const S3Conn c = conn(false);
    const std::string key = prefix_ + "big.bin";
    const std::string id = begin_upload(c, key);
    // S3 requires at least 5 MiB for every part but the last, so the first part is exactly that
    // and the second may be 1,000 bytes.
    const std::string part1 = pattern(5 << 20), part2 = pattern(1000);
    std::vector<std::string> etags;
    // The pairs hold pointers, so the 5 MiB string is not copied into the list.
    for (const auto& [n, part] : {std::pair{1, &part1}, std::pair{2, &part2}}) {
        // The fixed word stands where the body's hash would go, so the signature covers the
        // request but not the part's bytes. The response is kept whole, not passed to check(),
        // because the ETag is in a header.
        const http::Response r = c.request("PUT", c.uri_for(key), {{"partNumber", std::to_string(n)}, {"uploadId", id}},
                                           *part, "UNSIGNED-PAYLOAD", {}, cancel_);
        ASSERT_EQ(r.status, 200) << r.body;
        etags.emplace_back(r.header("ETag").value_or(""));
    }
    // The completion names each part by number and ETag. The tags were collected in upload order,
    // so index i is part i + 1 and the numbers rise as S3 requires.
    std::string done = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i)
        done += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
    done += "</CompleteMultipartUpload>";
    const std::string hash = sha_hex(done);
    (void)c.check(c.request("POST", c.uri_for(key), {{"uploadId", id}}, done, hash, {}, cancel_), "complete");
    EXPECT_EQ(c.get_object(key, cancel_), part1 + part2);

    // A part copied from a byte range of the finished object.
    const std::string key2 = prefix_ + "copied.bin";
    const std::string id2 = begin_upload(c, key2);
    // Both ends of the range count: 10 to 109 is 100 bytes, which is the substr(10, 100) compared
    // below.
    const std::string copied = c.check(
        c.request("PUT", c.uri_for(key2), {{"partNumber", "1"}, {"uploadId", id2}}, {}, kEmptyHash,
                  {{"x-amz-copy-source", c.uri_for(key)}, {"x-amz-copy-source-range", "bytes=10-109"}}, cancel_),
        "copy part");
    // A part copy returns its ETag in the XML body, unlike an uploaded part, which has it in a
    // header.
    const std::string etag = xml_tag(copied, "ETag").value_or("");
    const std::string done2 = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + etag +
                              "</ETag></Part></CompleteMultipartUpload>";
    (void)c.check(c.request("POST", c.uri_for(key2), {{"uploadId", id2}}, done2, sha_hex(done2), {}, cancel_),
                  "complete");
    EXPECT_EQ(c.get_object(key2, cancel_), part1.substr(10, 100));
    c.delete_object(key, cancel_);
    c.delete_object(key2, cancel_);
}

TEST_F(LiveS3Faults, ServerErrorsAreRetriedTwice) {
    const S3Conn c = conn();
    const std::string key = prefix_ + "x";
    // Written before any fault is set; it is the first of the four requests counted below.
    c.put_object(key, "payload", cancel_);
    const std::string path = c.uri_for(key);

    // Three 503s: the third answer goes back to the caller.
    fault({{"mode", "status"}, {"status", 503}, {"times", 3}, {"method", "GET"}, {"contains", path}});
    // request() returns the last answer even when it is a 503. Turning a status into an error is
    // left to its callers, as the get_range case at the end shows.
    const http::Response third = c.request("GET", path, {}, {}, kEmptyHash, {}, cancel_);
    EXPECT_EQ(third.status, 503);
    EXPECT_NE(third.body.find("SlowDown"), std::string::npos);
    // Two waits for three attempts, the second twice the first, and none after the last attempt.
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
    EXPECT_EQ(log().size(), 4u);  // the put and three attempts

    // Two of them, then moto's own answer.
    waits_.clear();
    fault({{"mode", "status"}, {"status", 500}, {"times", 2}, {"method", "GET"}, {"contains", path}});
    EXPECT_EQ(c.get_object(key, cancel_), "payload");
    EXPECT_EQ(waits_.size(), 2u);

    waits_.clear();
    fault({{"mode", "status"}, {"status", 503}, {"times", 2}, {"method", "GET"}, {"contains", path}});
    // Three bytes from offset 1 of "payload". The range read goes through the same two retries as
    // the plain get.
    EXPECT_EQ(c.get_range(key, 1, 3, cancel_), "ayl");
    EXPECT_EQ(waits_.size(), 2u);
    waits_.clear();
    fault({{"mode", "status"}, {"status", 503}, {"times", 3}, {"method", "GET"}, {"contains", path}});
    // With all three attempts refused, get_range throws where request() returned the response.
    EXPECT_EQ(transfer_message([&] { (void)c.get_range(key, 1, 3, cancel_); }),
              "s3 range get " + key + ": 503 Service Unavailable");
    EXPECT_EQ(waits_.size(), 2u);
    c.delete_object(key, cancel_);
}

TEST_F(LiveS3Faults, DroppedConnectionsFailAfterThreeAttempts) {
    const S3Conn c = conn();
    // Neither method nor path is given, so it matches the PUT below, and all three attempts use it
    // up.
    fault({{"mode", "drop"}, {"times", 3}});
    const std::string message = transfer_message([&] { c.put_object(prefix_ + "x", "x", cancel_); });
    EXPECT_TRUE(message.starts_with("s3 send: PUT " + proxy_ + ": ")) << message;
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
    // Dropped attempts are logged too, so this counts attempts and not answers.
    EXPECT_EQ(log().size(), 3u);

    waits_.clear();
    fault({{"mode", "drop"}, {"times", 3}});
    // A range read reports a lost connection under its own name, "s3 range get", and not as "s3
    // send" like the put above.
    EXPECT_TRUE(
        transfer_message([&] { (void)c.get_range(prefix_ + "x", 0, 1, cancel_); }).starts_with("s3 range get: GET "));
    EXPECT_EQ(waits_.size(), 2u);
}

TEST_F(LiveS3Faults, OtherStatusesAreNotRetried) {
    const S3Conn c = conn();
    const std::string missing = transfer_message([&] { (void)c.get_object(prefix_ + "missing", cancel_); });
    EXPECT_TRUE(missing.starts_with("s3 get " + prefix_ + "missing: 404 Not Found")) << missing;
    EXPECT_EQ(log().size(), 1u);

    fault({{"mode", "status"}, {"status", 416}, {"times", 1}, {"body", "no"}});
    EXPECT_EQ(transfer_message([&] { (void)c.get_range(prefix_ + "missing", 5, 5, cancel_); }),
              "s3 range get " + prefix_ + "missing: 416 Range Not Satisfiable");
    // 1,000 bytes with a two-byte character across the 400th byte.
    const std::string body = std::string(399, 'a') + "\xc3\xa9" + std::string(599, 'b');
    fault({{"mode", "status"}, {"status", 400}, {"times", 1}, {"body", body}});
    // The quoted body is cut at 400 bytes, but that would split the two-byte character at bytes
    // 400 and 401, so the text stops before it, at 399.
    EXPECT_EQ(transfer_message([&] { c.delete_object(prefix_ + "x", cancel_); }),
              "s3 delete: 400 Bad Request " + std::string(399, 'a'));
    // One request for each of the three failing calls.
    EXPECT_EQ(log().size(), 3u);
    EXPECT_TRUE(waits_.empty());
}

TEST_F(LiveS3Objects, CopiesAboveTheLimitGoInRanges) {
    const S3Conn c = conn();
    const std::string big = pattern(12 << 20);
    // The space, the "&" and the non-ASCII letter make the copy depend on an encoded source; the
    // last check spells out the expected form.
    const std::string source = prefix_ + "stage/a b&\xc3\xbc.parquet";
    c.put_object(source, big, cancel_);
    (void)control("/_proxy/reset", "");
    // 12 MiB in ranges of at most 5 MiB: three part copies.
    c.copy(source, prefix_ + "final/big.parquet", big.size(), cancel_, 5 << 20);
    EXPECT_EQ(c.get_object(prefix_ + "final/big.parquet", cancel_), big);
    size_t part_copies = 0;
    // The completion is a POST and the final read a GET, so the PUT lines with a part number are
    // the range copies alone: 5, 5 and 2 MiB.
    for (const std::string& line : log())
        part_copies += line.starts_with("PUT ") && line.find("partNumber=") != std::string::npos;
    EXPECT_EQ(part_copies, 3u);
    // At or under the limit: one CopyObject.
    (void)control("/_proxy/reset", "");
    // The limit equals the object's size, so this pins the boundary: a size equal to the limit is
    // still one copy.
    c.copy(source, prefix_ + "final/one.parquet", big.size(), cancel_, big.size());
    EXPECT_EQ(c.get_object(prefix_ + "final/one.parquet", cancel_), big);
    const std::vector<std::string> one = log();
    // The copy and the read that checks it. The PUT line must carry no query, since a part number
    // would mean a range copy.
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0], "PUT " + c.uri_for(prefix_ + "final/one.parquet"));
    // Each path segment is encoded and the slashes between them stay. The prefix's own trailing
    // slash is cut off before enc_seg and written by hand, because it has to remain a plain "/".
    EXPECT_EQ(c.copy_source(source),
              "/" + bucket_ + "/" + enc_seg(prefix_.substr(0, prefix_.size() - 1)) + "/stage/a%20b%26%C3%BC.parquet");
}

// S3 can answer a copy with 200 and put an error in the body, so the status alone does not prove
// success. Both ways of copying have to read the body.
TEST_F(LiveS3Faults, AnErrorInsideA200CopyFailsTheCopy) {
    const S3Conn c = conn();
    const std::string source = prefix_ + "stage/part-00000.parquet";
    // 11 MiB in 5 MiB ranges makes three parts, so the fault on part 2 strikes after one part has
    // already been copied.
    c.put_object(source, pattern(11 << 20), cancel_);
    const std::string error = "<Error><Code>InternalError</Code><Message>copy broke</Message></Error>";
    // A range copy: the upload is aborted, nothing is left open.
    fault({{"mode", "answer"},
           {"status", 200},
           {"times", 1},
           {"method", "PUT"},
           {"contains", "partNumber=2"},
           {"body", error}});
    EXPECT_EQ(transfer_message([&] { c.copy(source, prefix_ + "final/a.parquet", 11 << 20, cancel_, 5 << 20); }),
              "s3 copy: " + error);
    EXPECT_TRUE(c.list_multipart_uploads(prefix_, cancel_).empty());
    // The upload was never completed, so no object appears under the destination.
    EXPECT_EQ(c.list(prefix_ + "final/", cancel_), std::vector<std::string>{});
    // A single copy.
    fault(
        {{"mode", "answer"}, {"status", 200}, {"times", 1}, {"method", "PUT"}, {"contains", "final"}, {"body", error}});
    // No limit is passed, so the default applies. The fault matches on "final", which is in the
    // destination's path and not in the source's.
    EXPECT_EQ(transfer_message([&] { c.copy(source, prefix_ + "final/b.parquet", 11 << 20, cancel_); }),
              "s3 copy: " + error);
}

}  // namespace
}  // namespace quarry::sink::s3
