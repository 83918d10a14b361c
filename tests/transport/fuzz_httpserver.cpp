// libFuzzer target for the listener's request parsing. The first input byte
// chooses the size of the pieces the rest arrives in: whatever the bytes and
// however they are split, parsing ends in a sound state, the same as when all
// bytes arrive at once.

#include "transport/HttpServer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool same(const HttpServer::Parser& a, const HttpServer::Parser& b) {
    return a.status() == b.status() && a.error() == b.error() && a.request().method == b.request().method &&
           a.request().path == b.request().path && a.request().body == b.request().body;
}

bool sound(const HttpServer::Parser& parser, const QByteArray& input) {
    const HttpServer::Request& request = parser.request();
    switch (parser.status()) {
    case HttpServer::Parser::Complete:
        return !request.method.isEmpty() && !request.path.isEmpty() &&
               request.body.size() <= HttpServer::Parser::MaxBodySize && input.contains(request.body) &&
               parser.error().isEmpty();
    case HttpServer::Parser::Rejected:
        return !parser.error().isEmpty() && request.method.isEmpty();
    default:
        return request.method.isEmpty() && request.body.isEmpty() && parser.error().isEmpty();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int piece = data[0] % 64 + 1;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));

    HttpServer::Parser whole;
    whole.feed(input);

    HttpServer::Parser pieces;
    for (int i = 0; i < input.size(); i += piece)
        pieces.feed(input.mid(i, piece));
    // Once the request has ended, further bytes are dropped, never parsed.
    if (pieces.status() != HttpServer::Parser::Incomplete)
        pieces.feed(input);

    if (!sound(whole, input) || !sound(pieces, input) || !same(whole, pieces))
        std::abort();
    return 0;
}
