-- The demo device's backup maker. On a device another component writes the
-- configuration backup into the tmp directory when one is asked for, and the
-- handler sends it and deletes it. The demo has no such component, so the web
-- server lays out a fresh copy of device/config.xml just before every request
-- that asks for a backup, and each download finds one.
local query = lighty.r.req_attr["uri.query"]
if not query or not ("&" .. query .. "&"):find("&v2_action=givemeconfig&", 1, true) then
    return
end
local run = os.getenv("ZEZEZ_RUNDIR")
local source = io.open(run .. "/device/config.xml", "rb")
if not source then return end
local text = source:read("*a")
source:close()
-- Written beside the target and renamed over it, so the handler never reads
-- half a file.
local target = run .. "/tmp/config.xml"
local out = io.open(target .. ".new", "wb")
if not out then return end
out:write(text)
out:close()
os.rename(target .. ".new", target)
