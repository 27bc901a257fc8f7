-- wrk script: PUT one body to a cycle of precomputed paths.
-- Script arguments: PATHS_FILE BODY_FILE MODE [BUDGET_BYTES]
--   PATHS_FILE  lines "PATH AUTH" (AUTH "-" for none)
--   MODE        "svc": success is status 200 with a body starting "0-";
--               "dav": success is status 201 or 204
--   BUDGET      bytes of prebuilt requests per thread (default 64 MiB)
-- Requests are built once in init(), so wrk spends no time formatting bodies.
local threads = {}
local next_id = 0

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

function init(args)
  local paths = {}
  for line in io.lines(args[1]) do
    local p, auth = line:match("^(%S+) (%S+)$")
    if p then paths[#paths + 1] = { p, auth } end
  end
  local f = assert(io.open(args[2], "rb"))
  local body = f:read("*a")
  f:close()
  mode = args[3]
  local budget = tonumber(args[4] or 64 * 1024 * 1024)
  local k = math.max(1, math.min(#paths, math.floor(budget / math.max(#body, 1))))
  reqs = {}
  for i = 1, k do
    local e = paths[(id * k + i - 1) % #paths + 1]
    local h = {}
    if e[2] ~= "-" then h["Authorization"] = e[2] end
    reqs[i] = wrk.format("PUT", e[1], h, body)
  end
  n = 0
  bad = 0
  first_bad = ""
end

function request()
  n = n + 1
  return reqs[(n - 1) % #reqs + 1]
end

function response(status, headers, body)
  local ok
  if mode == "svc" then
    ok = status == 200 and body ~= nil and body:sub(1, 2) == "0-"
  else
    ok = status == 201 or status == 204
  end
  if not ok then
    bad = bad + 1
    if first_bad == "" then first_bad = status .. " " .. (body or "") end
  end
end

function done(summary, latency, requests)
  local total, sample = 0, ""
  for _, t in ipairs(threads) do
    total = total + t:get("bad")
    local fb = t:get("first_bad")
    if sample == "" and fb ~= "" then sample = fb end
  end
  io.write(string.format("BAD %d %s\n", total, sample))
end
