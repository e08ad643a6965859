// Signs one request with the engine's Signature Version 4 signer and prints
// the Authorization value, for comparison with an independent signer.
//
//   sigv4_probe KEY SECRET TOKEN|- METHOD HOST PATH REGION AMZ_DATE PAYLOAD_HASH
//               [--q NAME VALUE]... [--h NAME VALUE]...

#include <cstdio>
#include <string>
#include <vector>

#include "core/net/aws.h"

int main(int argc, char** argv) {
    if (argc < 10) {
        std::fprintf(stderr, "usage: sigv4_probe KEY SECRET TOKEN|- METHOD HOST PATH REGION AMZ_DATE PAYLOAD\n");
        return 2;
    }
    quarry::aws::AwsCreds creds{argv[1], argv[2], std::nullopt};
    if (std::string(argv[3]) != "-") creds.session_token = argv[3];
    std::vector<quarry::aws::Pair> query, headers;
    for (int i = 10; i + 2 < argc; i += 3) {
        const std::string flag = argv[i];
        (flag == "--q" ? query : headers).emplace_back(argv[i + 1], argv[i + 2]);
    }
    const auto out =
        quarry::aws::sigv4_headers(creds, argv[4], argv[5], argv[6], query, argv[7], argv[8], argv[9], headers);
    std::printf("%s\n", out.at(0).second.c_str());
    return 0;
}
