-- One fixed request for wrk, described by the environment:
--   BENCH_METHOD  method (default GET)
--   BENCH_TOKEN   value of the Authorization header (none when unset)
--   BENCH_BODY    JSON body (none when unset)
-- The path is the one in wrk's URL.
wrk.method = os.getenv("BENCH_METHOD") or "GET"

local token = os.getenv("BENCH_TOKEN")
if token and token ~= "" then
  wrk.headers["Authorization"] = token
end

local body = os.getenv("BENCH_BODY")
if body and body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end
