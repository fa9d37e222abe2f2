// Searching the messages of the caller's chats.
//
// Words go to the full-text index of messages.content in boolean mode, each
// as a required phrase, so that nothing in them acts as an operator. The
// index cannot find every word: InnoDB's parser splits no Chinese or
// Japanese text into words, and it leaves out words shorter than its least
// token size and its stop words. Such words are matched as substrings
// (LIKE, with its wildcards escaped) among the rows the other words found;
// when no word can use the index, the substring match runs over the newest
// kSubstringScanWindow messages of the service only, so that its cost is
// bounded.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "store/limits.hpp"
#include "store/relation_reads.hpp"
#include "store/store.hpp"
#include "store/texts.hpp"
#include "text/ascii.hpp"

namespace store {
namespace {

// InnoDB's default stop words, which its full-text index leaves out.
constexpr std::array<std::string_view, 35> kStopWords = {
    "a",    "about", "an",  "are",  "as",   "at",    "be",  "by",   "com",  "de",  "en",   "for",
    "from", "how",   "i",   "in",   "is",   "it",    "la",  "of",   "on",   "or",  "that", "the",
    "this", "to",    "was", "what", "when", "where", "who", "will", "with", "und", "www"};
// InnoDB's default least token size, in characters.
constexpr std::size_t kMinTokenCharacters = 3;

// Whether the index holds `word` as one token: long enough, not a stop
// word, and made only of letters and digits of scripts the parser splits
// on blanks and punctuation (anything at or above U+2E80, where the CJK
// blocks begin, is left to the substring match, as is punctuation).
bool IndexFinds(std::string_view word) {
  if (CharCount(word) < kMinTokenCharacters) return false;
  std::string lower = text::AsciiLower(word);
  if (std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    auto c = static_cast<unsigned char>(word[i]);
    if (c < 0x80) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum) return false;
    } else if (c >= 0xE2 && (c > 0xE2 || (i + 1 < word.size() &&
                                          static_cast<unsigned char>(word[i + 1]) >= 0xBA))) {
      // Three- and four-byte sequences from U+2E80 on.
      return false;
    }
  }
  return true;
}

// `word` as a LIKE pattern that matches it anywhere, '!' escaping.
std::string ContainsPattern(std::string_view word) {
  std::string out = "%";
  for (char c : word) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  return out + "%";
}

}  // namespace

common::Result<std::vector<SearchHit>> Store::SearchMessages(std::string_view user_id,
                                                             const SearchQuery& query) {
  std::string boolean;
  std::vector<std::string> substrings;
  for (const auto& w : query.words) {
    if (IndexFinds(w)) {
      boolean += fmt::format("+\"{}\" ", w);
    } else {
      substrings.push_back(ContainsPattern(w));
    }
  }
  std::vector<db::Param> params{user_id};
  // Messages come first in the join, newest first, so that the walk stops
  // once the page is full; the chats a caller belongs to are checked per
  // message by key.
  std::string sql = fmt::format(
      "SELECT STRAIGHT_JOIN {}, c.`name`, c.`type` FROM `messages` m "
      "JOIN `chat_members` cm ON cm.`chat_table_id` = m.`chat_table_id` AND "
      "cm.`user_table_id` = ? JOIN `chat_tables` c ON c.`id` = m.`chat_table_id` "
      "LEFT JOIN `user_tables` u ON u.`id` = m.`user_table_id` WHERE ",
      detail::RichMessageColumns());
  if (!boolean.empty()) {
    sql += "MATCH(m.`content`) AGAINST (? IN BOOLEAN MODE)";
    params.emplace_back(boolean);
  } else {
    // The window's start goes in as a value, not a subquery: only then does
    // the database walk the newest messages by their key and stop at the
    // page's end, instead of every message of each of the caller's chats.
    auto newest = session_.Query("SELECT COALESCE(MAX(`id`), 0) FROM `messages`", {});
    if (!newest) return common::Fail(common::Error::Wrap(kSearchFailed, newest.error()));
    sql += "m.`id` > ?";
    params.emplace_back(newest->front().Int(0) - kSubstringScanWindow);
  }
  for (const auto& pattern : substrings) {
    sql += " AND m.`content` LIKE ? ESCAPE '!'";
    params.emplace_back(pattern);
  }
  if (query.chat_id) {
    sql += " AND m.`chat_table_id` = ?";
    params.emplace_back(*query.chat_id);
  }
  if (query.before) {
    sql += " AND m.`id` < ?";
    params.emplace_back(*query.before);
  }
  sql += " ORDER BY m.`id` DESC LIMIT ?";
  params.emplace_back(static_cast<std::int64_t>(query.limit));
  auto rows = session_.Query(sql, params);
  if (!rows) return common::Fail(common::Error::Wrap(kSearchFailed, rows.error()));
  std::vector<SearchHit> hits;
  std::vector<std::string> direct_ids;
  hits.reserve(rows->size());
  for (const auto& r : *rows) {
    hits.push_back({detail::RichMessageFromRow(r), r.Text(9)});
    if (r.Int(10) == 0) direct_ids.push_back(hits.back().message.chat_id);
  }
  // A direct chat goes by the other person's name, as in the chat list.
  auto peers = detail::DirectPeers(session_, user_id, direct_ids);
  if (!peers) return common::Fail(common::Error::Wrap(kSearchFailed, peers.error()));
  for (auto& hit : hits) {
    if (auto it = peers->find(hit.message.chat_id); it != peers->end()) {
      hit.chat_name = it->second.name;
    }
  }
  return hits;
}

}  // namespace store
