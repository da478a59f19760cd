# The built page with a driver script, for the tests that run the real window under Xvfb
# (sourced by page_test.sh and window_images_test.sh). The driver reports each step as a
# command of its own (driver_support.js), which the shell answers "not found" and records
# in its test events.

# make_driven_page DIST PAGE: copies the built page DIST to PAGE with its stylesheet inlined
# (the page folder hook serves every file but HTML and scripts without a type), and
# /e2e-support.js and /e2e-driver.js loaded after the page's own script; the caller writes
# PAGE/e2e-driver.js.
make_driven_page() {
  cp -r "$1" "$2"
  cp "$(dirname "${BASH_SOURCE[0]}")/driver_support.js" "$2/e2e-support.js"
  python3 - "$2" <<'PY'
import pathlib, re, sys
page = pathlib.Path(sys.argv[1])
index = page / "index.html"
html = index.read_text()
def inline(match):
    css = (page / match.group(1).lstrip("/")).read_text()
    return "<style>" + css + "</style>"
html = re.sub(r'<link rel="stylesheet"[^>]*href="([^"]+)"[^>]*>', inline, html)
html = html.replace("</body>", '<script src="/e2e-support.js"></script><script src="/e2e-driver.js"></script></body>')
index.write_text(html)
PY
}

# driver_steps EVENTS: the steps the driver reported in the test events file EVENTS, one
# "step text" a line, texts decoded.
driver_steps() {
  python3 - "$1" <<'PY'
import re, sys
try:
    text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
except OSError:
    text = ""
for step, data in re.findall(r"Command e2e_([a-z]+)_([0-9a-f]*) not found", text):
    print(step, bytes.fromhex(data).decode("utf-8", "replace"))
PY
}
