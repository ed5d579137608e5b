// A large envelope on a direct connection, opened while it arrives: each
// piece is read, decrypted where it lies and checksummed at once, and goes
// where the inner kind's module placed its payload (the files of a file
// clip) or into memory, so that no pass over the bytes follows the arrival
// of the last one.
//
// Everything learnt from the opened bytes is unchecked until the tag holds
// at the end: the inner head only steers where the bytes go, spends the
// envelope's nonce, and lets the connection stand on a head at the listener
// (open_inner), which is no proof: bytes copied from a member's envelope
// and altered where their plain text is known open to a head too. Only the
// tag proves the connection a member's. Every answer is the one
// handle_sealed gives to the same envelope whole, in the same order (not a
// member, then the tag, then the inner frame's faults, then the checksum),
// so the sender sees no difference but the time.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "app/groups/envelope.h"
#include "core/crypto/aead.h"
#include "core/crypto/sha256.h"
#include "core/protocol/grow_buffer.h"
#include "core/protocol/message_codec.h"

namespace qf::app::groups {
namespace {

using transport::Answer;
using transport::IncomingPayload;

// Opened a piece at a time: small enough that the checksum finds the bytes
// the cipher has just written still in the cache.
constexpr std::size_t kOpenPiece = 256u << 10;

Answer refusal(std::string_view text) { return std::optional<proto::Frame>(transport::ack_refusal(text)); }

// Wipes the whole memory of a buffer when it goes, however the step that
// filled it ends: a read that fails leaves the pieces opened before it.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::vector<std::uint8_t>& bytes) : vector_(&bytes) {}
  explicit WipedOnExit(proto::GrowBuffer& bytes) : grown_(&bytes) {}
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;
  ~WipedOnExit() {
    if (vector_ != nullptr) crypto::wipe(vector_->data(), vector_->size());
    if (grown_ != nullptr && grown_->capacity() > 0) {
      crypto::wipe(const_cast<std::uint8_t*>(grown_->data()), grown_->capacity());
    }
  }

 private:
  std::vector<std::uint8_t>* vector_ = nullptr;
  proto::GrowBuffer* grown_ = nullptr;
};

// The envelope's ciphertext after the nonce, read and opened in order.
class Opening {
 public:
  Opening(IncomingPayload& in, crypto::OpenStream& opener) : in_(in), opener_(opener) {}

  // The next out.size() bytes, read and decrypted where they lie; their
  // plaintext goes to `hasher` too, when given.
  asio::awaitable<TextResult<void>> next(std::span<std::uint8_t> out, crypto::Sha256* hasher = nullptr) {
    auto r = co_await in_.read(out);
    if (!r) co_return r;
    opener_.open(out);
    if (hasher) hasher->update(crypto::ByteView(out));
    co_return TextResult<void>();
  }

  // `size` bytes read, opened and dropped: after a fault in the inner frame
  // the tag still decides the answer.
  asio::awaitable<TextResult<void>> skip(std::uint64_t size) {
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, kOpenPiece)));
    const WipedOnExit wiped(piece);
    while (size > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.size()));
      auto r = co_await next(std::span<std::uint8_t>(piece.data(), n));
      if (!r) co_return r;
      size -= n;
    }
    co_return TextResult<void>();
  }

 private:
  IncomingPayload& in_;
  crypto::OpenStream& opener_;
};

// `size` bytes into memory that grows as they arrive (never by what the
// unchecked head announced).
asio::awaitable<TextResult<void>> open_into(Opening& opening, proto::GrowBuffer& out, std::size_t size,
                                            crypto::Sha256* hasher) {
  while (out.size() < size) {
    std::span<std::uint8_t> room = out.room(std::min(kOpenPiece, size - out.size()), size);
    auto r = co_await opening.next(room, hasher);
    if (!r) co_return r;
    out.commit(room.size());
  }
  co_return TextResult<void>();
}

// `size` bytes handed to `placed` a piece at a time; the next piece is read
// and opened while the previous one is taken (written to a file off this
// thread), so the write overlaps the arrival.
asio::awaitable<TextResult<void>> open_placed(Opening& opening, transport::PlacedPayload& placed, std::uint64_t size,
                                              crypto::Sha256* hasher) {
  using namespace asio::experimental::awaitable_operators;
  const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, kOpenPiece));
  std::array<std::vector<std::uint8_t>, 2> pieces{std::vector<std::uint8_t>(piece), std::vector<std::uint8_t>(piece)};
  const WipedOnExit wiped_0(pieces[0]);
  const WipedOnExit wiped_1(pieces[1]);
  auto first = [&](std::size_t i, std::size_t n) { return std::span<std::uint8_t>(pieces[i].data(), n); };
  TextResult<void> result;
  std::size_t cur = 0;
  std::size_t n = piece;
  std::uint64_t left = size - n;
  if (n > 0) result = co_await opening.next(first(cur, n), hasher);
  while (result && n > 0) {
    const auto next_n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
    if (next_n == 0) {
      co_await placed.take(first(cur, n));
      break;
    }
    result = co_await (placed.take(first(cur, n)) && opening.next(first(1 - cur, next_n), hasher));
    left -= next_n;
    cur = 1 - cur;
    n = next_n;
  }
  co_return result;
}

// What the inner frame turned out to be while it arrived: every part still
// unchecked until the tag holds.
struct Arrival {
  std::optional<proto::FrameError> fault;  // the first fault decode_frame would find
  std::optional<msg::Message> message;
  const std::string* expected = nullptr;  // the checksum the message announces
  std::optional<crypto::Sha256> hasher;
  proto::GrowBuffer kept;  // the payload in memory, when it was not placed
  std::unique_ptr<transport::PlacedPayload> placed;
  // Held until the envelope is answered; spent, not forgotten, when it
  // does not open whole (envelope.h).
  std::optional<NonceClaim> claim;
  bool replayed = false;  // its nonce was claimed by another copy first

  Arrival() = default;
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;
  // Unchecked plaintext never outlives a refusal; the handler gets what was
  // kept, and the message, only by moving them out first.
  ~Arrival() {
    if (kept.size() > 0) crypto::wipe(const_cast<std::uint8_t*>(kept.data()), kept.size());
    if (message) msg::wipe_message_texts(*message);
  }
};

// Reads and opens the inner frame (`size` bytes) up to the tag, claiming
// the envelope's nonce and letting `connection` (when given) stand on a
// head as soon as the inner head has opened. A nonce another copy claimed
// first ends it at once (a.replayed).
asio::awaitable<TextResult<void>> open_inner(AppHandle app, const transport::Inbox& inbox, Opening& opening,
                                             std::uint64_t size, const EnvelopeNonce& nonce, Arrival& a,
                                             transport::PeerConnection* connection) {
  std::array<std::uint8_t, proto::kFrameHeadBytes> head{};
  const auto head_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size()));
  auto head_read = co_await opening.next(std::span<std::uint8_t>(head.data(), head_bytes));
  if (!head_read) co_return head_read;
  std::uint64_t left = size - head_bytes;
  std::uint32_t h = 0;
  std::uint64_t p = 0;
  if (auto layout = proto::check_frame_layout(std::span<const std::uint8_t>(head.data(), head_bytes), size, h, p);
      !layout) {
    a.fault = layout.error();
    co_return co_await opening.skip(left);
  }
  proto::GrowBuffer json;
  const WipedOnExit wiped(json);
  if (h > 0) {
    auto json_read = co_await open_into(opening, json, h, nullptr);
    if (!json_read) co_return json_read;
  }
  left -= h;
  auto message = msg::deserialize_message(json.text(), msg::ReadCopies::kWipe);
  if (json.size() > 0) crypto::wipe(const_cast<std::uint8_t*>(json.data()), json.size());
  if (!message) {
    a.fault = proto::FrameError::bad_header(message.error());
    co_return co_await opening.skip(left);
  }
  a.message = std::move(*message);
  // The tag is still to come, at the end of what may be hundreds of MiB.
  // Bytes sealed without the group's key open to noise, but a member's
  // envelope copied on the network opens to a head here whatever its
  // copier rewrote in it (a stream cipher's bits flip where they lie, and
  // a frame head's plain bytes are known): a message that deserializes
  // proves nothing. It spends the nonce, so each copy serves once (one
  // under way, taken or spent before ends here), and the connection stands
  // on a head: within its address's share the listener cuts it for room
  // only after the plain strangers' (transport.h), so a member's large
  // transfer keeps its place while it arrives among copies.
  a.claim = claim_envelope(app, nonce);
  if (!a.claim) {
    a.replayed = true;
    co_return std::string(kReplayed);
  }
  if (connection != nullptr) connection->stand_on_head();
  a.expected = proto::expected_payload_checksum(*a.message);
  if (a.expected) a.hasher.emplace();
  crypto::Sha256* hasher = a.hasher ? &*a.hasher : nullptr;
  a.placed = inbox.place(transport::Way::kEnvelope, *a.message, p);
  if (a.placed) co_return co_await open_placed(opening, *a.placed, p, hasher);
  // The head checks bound `p` far below SIZE_MAX.
  co_return co_await open_into(opening, a.kept, static_cast<std::size_t>(p), hasher);
}

}  // namespace

asio::awaitable<Answer> take_arriving_envelope(AppHandle app, transport::StreamedDelivery d) {
  auto& sealed = std::get<msg::Sealed>(d.message);
  IncomingPayload& in = d.payload;
  auto envelope = envelope_group(app.state, sealed.group, sealed.from);
  if (!envelope || in.size() < crypto::kSealOverhead) {
    // The sender reads the answer only once it has written its whole
    // request.
    auto skipped = co_await in.skip_rest();
    if (!skipped) co_return Unexpected{std::move(skipped.error())};
    co_return refusal(envelope ? std::string(kCannotDecrypt) : envelope.error());
  }
  EnvelopeNonce nonce{};
  auto nonce_read = co_await in.read(nonce);
  if (!nonce_read) co_return Unexpected{std::move(nonce_read.error())};
  // A copy of an envelope opened before, or under way on another
  // connection, is refused here, its rest unread: it proves nothing
  // (envelope.h).
  if (envelope_seen(app.state, nonce)) co_return refusal(kReplayed);
  crypto::OpenStream opener(envelope->key, crypto::sealed_aad(sealed.group, sealed.from), nonce);
  Opening opening(in, opener);

  Arrival arrival;
  auto inner_read = co_await open_inner(app, app.net.inbox, opening, in.size() - crypto::kSealOverhead, nonce,
                                        arrival, d.origin.connection);
  if (arrival.replayed) co_return refusal(kReplayed);
  if (!inner_read) co_return Unexpected{std::move(inner_read.error())};
  std::array<std::uint8_t, crypto::kSealTagBytes> tag{};
  auto tag_read = co_await in.read(tag);
  if (!tag_read) co_return Unexpected{std::move(tag_read.error())};
  transport::PeerConnection* connection = d.origin.connection;
  // The crypto library's own wording stays out of the answer. A head that
  // opened and a tag that fails is a forgery (or a member's own damage):
  // its nonce stays spent, and its address stands on no head for a while.
  if (!opener.finish(tag)) {
    if (arrival.claim && connection != nullptr) connection->spoil_heads();
    co_return refusal(kCannotDecrypt);
  }
  // Opened whole: from here a refusal takes nothing, and a sender that
  // tries the same bytes again is no copier.
  if (arrival.fault || (arrival.expected && arrival.hasher->finish_hex() != *arrival.expected)) {
    if (arrival.claim) arrival.claim->forget();
    if (arrival.fault) co_return refusal(fmt::format("bad inner frame: {}", arrival.fault->display()));
    co_return refusal(fmt::format("bad inner frame: {}", proto::FrameError::checksum().display()));
  }
  proto::Frame inner{std::move(*arrival.message), proto::Payload(std::move(arrival.kept))};
  co_return co_await hand_on(app, std::move(*envelope), std::move(sealed.from), std::move(d.origin.remote),
                             std::move(inner), std::move(arrival.placed), std::move(*arrival.claim), connection);
}

}  // namespace qf::app::groups
