// GET /chat/:id: a chat's history, whole or one page at a time.
//
// The whole history is streamed: rows are read in batches as the client
// takes the answer, so the server's memory for one answer stays bounded
// however long the chat is. A page (query parameters `limit`, `before`,
// `after`) is small enough to be written at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/answers.hpp"
#include "api/caller.hpp"
#include "api/handlers.hpp"
#include "api/query_params.hpp"
#include "api/texts.hpp"
#include "json/writer.hpp"
#include "store/event_json.hpp"
#include "store/store.hpp"

namespace api {
namespace {

// Messages read per batch of a streamed history, at most; fewer when its
// messages are long, so that a batch stays within the piece size asked for.
constexpr std::size_t kStreamBatch = 256;
// The first batch, read before anything is known of the chat's messages:
// four of the longest a message may be (16,383 characters, at most 64 KiB)
// fit in one piece.
constexpr std::size_t kFirstBatch = 4;
// Sender objects remembered while streaming; a chat with more senders than
// this makes some of them again rather than growing the cache.
constexpr std::size_t kMaxCachedSenders = 1024;

// Writes history message objects, each after a comma but the very first.
// Senders and the chat repeat from message to message, so each one's JSON is
// made once and then copied in.
class HistoryWriter {
 public:
  // Forgets the senders once there are too many; only between batches, so
  // that what Knows said while a batch was read holds while it is written.
  void Prune() {
    if (users_.size() >= kMaxCachedSenders) users_.clear();
  }
  // Whether the sender or chat of this identifier is written from memory,
  // so its row need not be read again.
  bool Knows(std::string_view id) const { return users_.contains(id) || chats_.contains(id); }

  void Append(std::string& out, const std::vector<store::Message>& messages) {
    std::size_t estimate = out.size();
    for (const auto& m : messages) estimate += m.content.size() + 160;
    out.reserve(estimate);
    for (const auto& m : messages) {
      auto user = users_.find(m.user_table_id);
      if (user == users_.end())
        user = users_.emplace(m.user_table_id, store::UserJson(m.user_table)).first;
      auto chat = chats_.find(m.chat_table_id);
      if (chat == chats_.end())
        chat = chats_.emplace(m.chat_table_id, store::ChatJson(m.chat_table)).first;
      if (written_) out += ',';
      written_ = true;
      json::Writer w(out);
      store::WriteMessage(w, m, user->second, chat->second);
    }
  }

 private:
  // Looked up by a view as well, so that asking about an identifier
  // (twice per message read) makes no string of it.
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using JsonById = std::unordered_map<std::string, std::string, ViewHash, std::equal_to<>>;

  JsonById users_, chats_;
  bool written_ = false;
};

// A whole history as pieces: "[" and a short first batch, then one batch
// per piece, then "]". A batch holds as many messages as fit in the piece size
// asked for at the longest message seen so far, so long messages make short
// batches rather than large pieces. Messages newer than the newest one at
// the start are not part of it, so a busy chat cannot keep the answer going.
// The store gives its connection back after each read, so a slow reader
// holds none.
class HistoryStream : public http::ChunkSource {
 public:
  HistoryStream(const store::Handle& stores, std::string chat_id)
      : store_(stores), chat_id_(std::move(chat_id)) {}

  store::Store& Store() { return store_; }

  // Reads the first batch, so that a failure can still be answered with a
  // status of its own.
  common::Status Begin() {
    auto last = store_.LastMessageId(chat_id_);
    if (!last) return std::unexpected(last.error());
    through_ = *last;
    pending_.push_back('[');
    return ReadBatch(kFirstBatch);
  }

  common::Result<std::string> Next(std::size_t max_bytes) override {
    if (pending_.empty()) {
      if (closed_) return std::string();  // the body is complete
      auto read = ReadBatch(std::clamp<std::size_t>(max_bytes / longest_, 1, kStreamBatch));
      if (!read) return std::unexpected(read.error());
    }
    return std::exchange(pending_, std::string());
  }

 private:
  // Appends the next `count` messages to the pending piece, and the closing
  // bracket once no message is left.
  // REQUIRES: !closed_.
  common::Status ReadBatch(std::size_t count) {
    writer_.Prune();
    auto batch =
        store_.GetChatMessagePage(chat_id_, store::MessagePage{count, through_ + 1, last_id_},
                                  [this](std::string_view id) { return writer_.Knows(id); });
    if (!batch) return std::unexpected(batch.error());
    if (!batch->empty()) {
      last_id_ = batch->back().id;
      std::size_t before = pending_.size();
      writer_.Append(pending_, *batch);
      longest_ = std::max(longest_, (pending_.size() - before) / batch->size() + 1);
      for (const auto& m : *batch) longest_ = std::max(longest_, m.content.size());
    }
    if (batch->size() < count || last_id_ >= through_) {
      pending_ += ']';
      closed_ = true;
    }
    return {};
  }

  store::Store store_;
  std::string chat_id_;
  std::int64_t through_ = 0;
  std::int64_t last_id_ = 0;
  std::string pending_;
  std::size_t longest_ = 1;  // bytes of the longest message's JSON seen, about
  HistoryWriter writer_;
  bool closed_ = false;  // "]" has been written into a piece
};

}  // namespace

void GetChatMessagesHandler(const Deps& s, http::Context& ctx) {
  std::string chat_id(ctx.Param("id"));
  auto user_id =
      Caller(s, ctx, {kLogTokenUserNotFound, IfTokenFails::Then::kText400, kHistoryRefused});
  if (!user_id) return;
  auto page = PageFromQuery(ctx);
  if (!page) return ctx.Error(400, kInvalidPage);

  auto stream = std::make_shared<HistoryStream>(s.stores, chat_id);
  store::Store& store = stream->Store();
  auto member = store.IsChatMember(*user_id, chat_id);
  if (!member) {
    logging::Printf(kLogUsersChatsFailed, member.error().Text());
    if (AnsweredAsDatabaseFailure(ctx, member.error())) return;
    return ctx.Text(400, kHistoryRefused);
  }
  if (!*member) {
    logging::Printf(kLogNotChatMember, *user_id, chat_id);
    return ctx.Text(400, kHistoryRefused);
  }

  if (*page) {
    auto messages = store.GetChatMessagePage(chat_id, **page);
    if (!messages) {
      logging::Printf(kLogGetMessagesFailed, messages.error().Text());
      if (AnsweredAsDatabaseFailure(ctx, messages.error())) return;
      return ctx.Text(400, kHistoryRefused);
    }
    std::string body = "[";
    HistoryWriter().Append(body, *messages);
    body += ']';
    return ctx.Json(200, std::move(body));
  }

  if (auto begun = stream->Begin(); !begun) {
    logging::Printf(kLogGetMessagesFailed, begun.error().Text());
    if (AnsweredAsDatabaseFailure(ctx, begun.error())) return;
    return ctx.Text(400, kHistoryRefused);
  }
  ctx.JsonStream(200, std::move(stream));
}

}  // namespace api
