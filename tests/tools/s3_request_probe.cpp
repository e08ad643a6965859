// Prints the request that S3Conn sends for one call, signed for a given
// time, for comparison with an independent signer: the URL on the first
// line, then one "name: value" line per header.
//
//   s3_request_probe URL AMZ_DATE METHOD key=KEY|root BODY hash|unsigned
//                    [--q NAME VALUE]... [--h NAME VALUE]...

#include <cstdio>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/sink/s3/s3_conn.h"
#include "platform/digest.h"

int main(int argc, char** argv) {
    using namespace quarry::sink::s3;
    if (argc < 7) {
        std::fprintf(stderr, "usage: s3_request_probe URL AMZ_DATE METHOD key=KEY|root BODY hash|unsigned ...\n");
        return 2;
    }
    try {
        const S3Conn conn = S3Conn::parse(argv[1], std::nullopt);
        const std::string target = argv[4];
        const std::string path = target == "root" ? conn.bucket_root() : conn.uri_for(target.substr(4));
        const std::string body = argv[5];
        const std::string hash = std::string(argv[6]) == "unsigned"
                                     ? std::string("UNSIGNED-PAYLOAD")
                                     : quarry::platform::hex_lower(quarry::platform::sha256(body));
        std::vector<Pair> query, headers;
        for (int i = 7; i + 2 < argc; i += 3)
            (std::string(argv[i]) == "--q" ? query : headers).emplace_back(argv[i + 1], argv[i + 2]);
        const auto req = conn.signed_request(argv[3], path, query, body, hash, headers, argv[2]);
        std::printf("%s\n", req.url.c_str());
        for (const auto& [name, value] : req.headers) std::printf("%s: %s\n", name.c_str(), value.c_str());
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
