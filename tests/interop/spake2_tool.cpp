// A small driver of our SPAKE2 pairing for the interoperability check
// (spake2_interop.py runs it against an independent implementation).
//
//   qf_spake2_tool pair joiner|inviter CODE
//       The product's pairing with its fixed identities. Prints our message
//       as hex, reads the peer's message as hex from one stdin line, prints
//       "enc confirm" as hex.
//   qf_spake2_tool raw A|B PASSWORD ID_A ID_B
//       The bare exchange with the given identities; prints our message,
//       reads the peer's, prints the raw 32-byte key as hex.
// Exit status 0 on success, 1 when the exchange fails, 2 on bad usage.
#include <cstdio>
#include <string>

#include "core/crypto/encoding.h"
#include "core/crypto/pairing.h"
#include "core/crypto/spake2.h"

namespace {

// The peer's message, one line of hex; longer input is refused.
std::optional<qf::crypto::Bytes> read_peer_message() {
  std::string line;
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
    if (line.size() > 200) return std::nullopt;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return qf::crypto::hex_decode(line);
}

int usage() {
  std::fputs("usage: qf_spake2_tool pair joiner|inviter CODE\n"
             "       qf_spake2_tool raw A|B PASSWORD ID_A ID_B\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "pair" && argc == 4) {
    const std::string side = argv[2];
    if (side != "joiner" && side != "inviter") return usage();
    auto state = qf::crypto::pairing_start(argv[3], side == "inviter");
    std::printf("%s\n", state.message_hex().c_str());
    std::fflush(stdout);
    const auto peer = read_peer_message();
    if (!peer) return 1;
    const auto keys = qf::crypto::pairing_finish(std::move(state), *peer);
    if (!keys) return 1;
    std::printf("%s %s\n", qf::crypto::hex_encode(keys->enc).c_str(),
                qf::crypto::hex_encode(keys->confirm).c_str());
    return 0;
  }
  if (mode == "raw" && argc == 6) {
    const std::string side = argv[2];
    if (side != "A" && side != "B") return usage();
    auto state = qf::crypto::start_pairing_state(argv[3], side == "B", argv[4], argv[5],
                                                 qf::crypto::spake2::random_scalar());
    std::printf("%s\n", state.message_hex().c_str());
    std::fflush(stdout);
    const auto peer = read_peer_message();
    if (!peer) return 1;
    const auto key = qf::crypto::finish_pairing_state(std::move(state), *peer);
    if (!key) return 1;
    std::printf("%s\n", qf::crypto::hex_encode(*key).c_str());
    return 0;
  }
  return usage();
}
