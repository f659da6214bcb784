-- Hands the request header X-CSRF-Token to CGI programs as X_CSRF_TOKEN.
-- Without the header nothing is set, so the handler sees the variable absent.
lighty.r.req_env["X_CSRF_TOKEN"] = lighty.r.req_header["X-CSRF-Token"]
