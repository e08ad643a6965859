#include "core/sink/object_keys.h"

#include "core/net/aws.h"

namespace quarry::sink {

// One encoder for both: a path encoded otherwise than its signature would be
// refused by the server for every key that holds a byte outside the set.
std::string enc_seg(std::string_view text) { return aws::enc_q(text); }

}  // namespace quarry::sink
