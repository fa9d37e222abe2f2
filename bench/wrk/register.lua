-- POST /register with a username never used before on every request:
-- "<BENCH_RUN>t<thread>n<counter>", where BENCH_RUN tells runs apart.
local run = os.getenv("BENCH_RUN") or "0"
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
end

local counter = 0
local headers = { ["Content-Type"] = "application/json" }

function request()
  counter = counter + 1
  local username = string.format("r%st%dn%d", run, thread_number, counter)
  local body = string.format(
    '{"username":"%s","first_name":"Bench","last_name":"Runner",' ..
    '"password":"benchpassword","confirm_password":"benchpassword",' ..
    '"gender":"male","date_of_birth":"1990-05-17","email":"bench@example.com"}',
    username)
  return wrk.format("POST", "/register", headers, body)
end
