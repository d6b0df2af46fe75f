-- GET /v1/memory/:id over ids stored before the run, taken in turn.
-- Arguments: bearer token, a file with one memory id a line.
local headers
local paths = {}
local counter = 0

function setup(thread)
  thread_offset = (thread_offset or 0) + 7919
  thread:set("start", thread_offset)
end

function init(args)
  headers = { ["Authorization"] = "Bearer " .. args[1] }
  for id in io.lines(args[2]) do paths[#paths + 1] = "/v1/memory/" .. id end
  counter = start or 0
end

function request()
  counter = counter + 1
  return wrk.format("GET", paths[(counter % #paths) + 1], headers)
end
