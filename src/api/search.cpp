// GET /search: messages of the caller's chats that hold every word of `q`,
// newest first.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/answers.hpp"
#include "api/caller.hpp"
#include "api/handlers.hpp"
#include "api/query_params.hpp"
#include "api/texts.hpp"
#include "http/router.hpp"
#include "http/texts.hpp"
#include "store/event_json.hpp"
#include "store/limits.hpp"
#include "store/store.hpp"
#include "text/utf8.hpp"

namespace api {
namespace {

constexpr std::size_t kMinQueryCharacters = 2;
constexpr std::size_t kMaxQueryCharacters = 256;
constexpr std::int64_t kMaxSearchLimit = 100;
constexpr std::int64_t kDefaultSearchLimit = 20;

// A query value with '+' read as a blank and percent escapes decoded, as
// browsers encode form values; nothing when an escape is malformed.
std::optional<std::string> Decoded(std::optional<std::string_view> raw) {
  std::string text(raw.value_or(""));
  for (char& c : text) {
    if (c == '+') c = ' ';
  }
  return http::PercentDecode(text);
}

bool WellFormedUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = text::Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The words of `q`: runs of anything but blanks.
std::vector<std::string> Words(std::string_view q) {
  std::vector<std::string> words;
  std::string word;
  for (char c : q) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

void SearchHandler(const Deps& s, http::Context& ctx) {
  auto user_id = Caller(s, ctx, {kLogTokenGetId, IfTokenFails::Then::kStatus403});
  if (!user_id) return;
  auto q = Decoded(ctx.Query("q"));
  if (!q || !WellFormedUtf8(*q)) return ctx.Error(400, kInvalidQuery);
  std::size_t length = store::CharCount(*q);
  store::SearchQuery query;
  query.words = Words(*q);
  if (length < kMinQueryCharacters || length > kMaxQueryCharacters || query.words.empty()) {
    return ctx.Error(400, kInvalidQuery);
  }
  query.limit = static_cast<std::size_t>(kDefaultSearchLimit);
  if (auto text = ctx.Query("limit")) {
    auto n = ParseBound(*text, 1, kMaxSearchLimit);
    if (!n) return ctx.Error(400, kInvalidPage);
    query.limit = static_cast<std::size_t>(*n);
  }
  if (auto text = ctx.Query("before")) {
    query.before = ParseBound(*text, 0, INT64_MAX);
    if (!query.before) return ctx.Error(400, kInvalidPage);
  }
  if (auto chat = ctx.Query("chat_id")) {
    query.chat_id = Decoded(chat);
    if (!query.chat_id) return ctx.Error(400, kInvalidQuery);
  }
  // Every place taken: refused at once, as a full request queue is,
  // holding no worker or connection.
  auto place = s.searches.TryEnter();
  if (!place) {
    ctx.Text(503, http::kServiceUnavailable);
    ctx.AddHeader("Retry-After", "1");
    return;
  }
  store::Store store(s.stores);
  auto hits = store.SearchMessages(*user_id, query);
  if (!hits) {
    logging::Printf(kLogSearchFailed, hits.error().Text());
    return InternalError(ctx);
  }
  ctx.Json(200, store::SearchHitsJson(*hits));
}

}  // namespace api
