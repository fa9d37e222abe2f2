/*
 * Reads the paging values of a query with three outcomes: no paging asked for, a page, or an
 * error. The values share one bounded parser, and the first bad one ends the reading with the same
 * error text.
 */
#include "api/query_params.hpp"

#include <string>

#include "api/texts.hpp"
#include "text/decimal.hpp"

namespace api {
namespace {

constexpr std::int64_t kMaxPageLimit = 1000;
constexpr std::size_t kDefaultPageLimit = 100;

}  // namespace

std::optional<std::int64_t> ParseBound(std::string_view text, std::int64_t min, std::int64_t max) {
  // Refused before parsing, so "-0" cannot pass as 0.
  if (text.starts_with('-')) return std::nullopt;
  auto value = text::ParseDecimal<std::int64_t>(text);
  if (!value || *value < min || *value > max) return std::nullopt;
  return value;
}

common::Result<std::optional<store::MessagePage>> PageFromQuery(const http::Context& ctx) {
  auto limit = ctx.Query("limit");
  auto before = ctx.Query("before");
  auto after = ctx.Query("after");
  // One parameter is enough to get a page, so "before" alone brings the default limit with it.
  if (!limit && !before && !after) return std::nullopt;
  store::MessagePage page;
  page.limit = kDefaultPageLimit;
  constexpr std::int64_t kMaxId = INT64_MAX;
  if (limit) {
    // A limit of 1001 is an error; it is not cut down to 1000.
    auto n = ParseBound(*limit, 1, kMaxPageLimit);
    if (!n) return common::Fail(std::string(kInvalidPage));
    page.limit = static_cast<std::size_t>(*n);
  }
  if (before) {
    page.before = ParseBound(*before, 0, kMaxId);
    if (!page.before) return common::Fail(std::string(kInvalidPage));
  }
  if (after) {
    page.after = ParseBound(*after, 0, kMaxId);
    if (!page.after) return common::Fail(std::string(kInvalidPage));
  }
  return page;
}

}  // namespace api
