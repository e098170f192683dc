-- wrk script of the load drill: cycles through the (path, body) pairs given
-- after "--", one POST each, so get-columns and load-data of a CSV and an
-- XLSX file alternate on every connection.
local bodies = {}
local paths = {}
init = function(args)
  for i = 1, #args, 2 do
    paths[#paths + 1] = args[i]
    bodies[#bodies + 1] = args[i + 1]
  end
end
local n = 0
request = function()
  n = n + 1
  local k = (n % #bodies) + 1
  return wrk.format("POST", paths[k], {["Content-Type"] = "application/json"}, bodies[k])
end
