-- wrk -t8 -c64 -d10s -s bench/wrk_post.lua http://127.0.0.1:8080/v1/messages
-- The key comes from the variable KESTRIX_KEY (never from this file).
wrk.method = "POST"
wrk.body = '{"to":["13900001111"],"text":"wrk bench"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. (os.getenv("KESTRIX_KEY") or "")
