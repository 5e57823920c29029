// The upstream proxy's answer to CONNECT, read from an in-memory stream in the
// pieces the fuzzer chose. Checks the head bound, the read chunk bound, and
// that an opened tunnel hands on exactly the bytes that followed the head.
#include <cstdint>
#include <string>

#include "fuzz_stream.hpp"
#include "tunnel/upstream_connect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zel::fuzz;
    const StreamPlan plan = StreamPlan::parse(data, size);
    PieceStream stream(plan);
    const zel::ConnectAnswer answer = runTask(zel::readConnectAnswer(stream));
    const std::string_view in = plan.bytes;

    check(stream.consumed() <= zel::kConnectAnswerLimit, "no more than the head bound is read");
    check(answer.pending.size() <= zel::kConnectReadChunk, "bytes behind the head fit one read");
    if (!answer.opened) {
        check(answer.pending.empty(), "a refusal hands nothing on");
        return 0;
    }
    // The head is what was read minus what is handed on; it ends with the
    // empty line, within the bound, and its status line says 200.
    check(answer.pending.size() <= stream.consumed(), "pending bytes were read");
    const std::size_t headSize = stream.consumed() - answer.pending.size();
    const std::string_view head = in.substr(0, headSize);
    check(headSize <= zel::kConnectAnswerLimit, "head within the bound");
    check(head.ends_with("\r\n\r\n") || head.ends_with("\n\n"), "head ends with an empty line", head);
    check(head.starts_with("HTTP/1.0 200") || head.starts_with("HTTP/1.1 200"), "status line says 200", head);
    check(head.size() > 12 && (head[12] == ' ' || head[12] == '\r' || head[12] == '\n'), "status code has three digits", head);
    check(in.substr(headSize, answer.pending.size()) == answer.pending, "pending bytes follow the head unchanged");
    return 0;
}
