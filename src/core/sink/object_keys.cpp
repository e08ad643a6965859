#include "core/sink/object_keys.h"

#include "core/net/percent.h"

namespace quarry::sink {

// One encoder for both: a path encoded otherwise than its signature would be
// refused by the server for every key that holds a byte outside the set.
std::string enc_seg(std::string_view text) { return net::enc_seg(text); }

}  // namespace quarry::sink
