#!/usr/bin/env bash
# End-to-end tests of the demo (scripts/demo) with the real programs on free
# ports of 127.0.0.1.
#
#   demo_test.sh lifecycle SOURCE_DIR BUILD_DIR
#     what the demo serves through the service, that Ctrl-C and SIGTERM stop
#     both programs, that a taken port is reported, the sample root override;
#   demo_test.sh browser SOURCE_DIR BUILD_DIR
#     the sample pages as headless Chromium shows them: text, the link to the
#     second page, the image, what became of the stylesheet; a screenshot is
#     kept in BUILD_DIR/artifacts. Exits 77 (skipped) when there is no
#     Chromium: set CHROMIUM to its path, or `scripts/install-deps chromium`.
set -uo pipefail
# Job control: the demo gets its own process group, and SIGINT is not
# ignored in it, so that a Ctrl-C can be sent to the group as a terminal does.
set -m

mode=${1:?mode}
src=$(cd "${2:?source dir}" && pwd)
build=$(cd "${3:?build dir}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/demo-test.XXXXXX")
failures=0
checks=0
demo_pid=
squatter_pid=

note() { printf '%s\n' "$*"; }
pass() { checks=$((checks + 1)); note "ok: $*"; }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); note "FAIL: $*"; }
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
closed() { ! accepts "$1"; }
gone() { [ -n "$1" ] && ! kill -0 "$1" 2>/dev/null; }

# Waits until FILE has a line matching the extended regex, at most SECONDS.
wait_line() {
  local file=$1 re=$2 seconds=$3 i
  for ((i = 0; i < seconds * 20; i++)); do
    grep -Eq -- "$re" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Waits at most SECONDS for the process PID (a child of this shell) to end;
# sets `status` to its exit status.
wait_exit() {
  local pid=$1 seconds=$2 i
  status=
  for ((i = 0; i < seconds * 20; i++)); do
    if ! kill -0 "$pid" 2>/dev/null || grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then
      wait "$pid" 2>/dev/null
      status=$?
      return 0
    fi
    sleep 0.05
  done
  return 1
}

start_demo() {  # ROOT PORT FORGE_PORT
  : >"$work/out"
  : >"$work/err"
  # The demo types assets by file name unless told otherwise; most checks
  # here look at the default, content sniffing.
  CONTENT_TYPES=${CONTENT_TYPES:-sniff} SAMPLE_ROOT=$1 DEMO_NO_BUILD=1 "$src/scripts/demo" "$build" "$2" "$3" >"$work/out" 2>"$work/err" &
  demo_pid=$!
}

# The pid the demo reports for PROGRAM.
child_pid() { sed -n "s/^demo: $1 (pid \([0-9]*\)).*/\1/p" "$work/err" | head -n 1; }

stop_demo() {
  [ -n "$demo_pid" ] || return 0
  kill -TERM "$demo_pid" 2>/dev/null
  wait_exit "$demo_pid" 20 || { kill -KILL -- "-$demo_pid" 2>/dev/null; wait "$demo_pid" 2>/dev/null; }
  demo_pid=
}

cleanup() {
  stop_demo
  if [ -n "$squatter_pid" ]; then
    kill "$squatter_pid" 2>/dev/null
    wait "$squatter_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

show_logs() {
  note "--- demo stdout"
  cat "$work/out"
  note "--- demo stderr"
  cat "$work/err"
}

# GET URL into FILE; prints "STATUS CONTENT-TYPE LOCATION".
fetch() {
  curl -s --noproxy '*' -o "$2" -w '%{http_code} %{content_type} %{redirect_url}' "$1"
}

finish() {
  note "$((checks - failures)) passed, $failures failed"
  [ "$failures" -eq 0 ]
  exit $?
}

sample=$src/examples/forgedocs/handbook

lifecycle() {
  local port forge_port address
  port=$(free_port)
  forge_port=$(free_port)
  address="http://localhost:$port/forgedocs/handbook/"

  start_demo "$src/examples" "$port" "$forge_port"
  if ! wait_line "$work/out" "^http://" 30; then
    fail "the demo prints an address"
    show_logs
    return
  fi
  check "the address stands on a line of its own" grep -qx -- "$address" "$work/out"
  local forge_pid service_pid
  forge_pid=$(child_pid localforge)
  service_pid=$(child_pid forgedocs)
  check "both pids are reported" test -n "$forge_pid" -a -n "$service_pid"

  # What a reader gets through the service: the files byte for byte.
  local got
  got=$(fetch "$address" "$work/index")
  check "index page: 200 text/html (got '$got')" test "${got% *}" = "200 text/html; charset=utf-8"
  check "index page is docs/index.html" cmp -s "$work/index" "$sample/docs/index.html"
  got=$(fetch "${address}docs/guide.html" "$work/guide")
  check "second page: 200 (got '$got')" test "${got%% *}" = 200
  check "second page is docs/guide.html" cmp -s "$work/guide" "$sample/docs/guide.html"
  got=$(fetch "${address}docs/logo.png" "$work/logo")
  check "image: 200 image/png (got '$got')" test "${got% *}" = "200 image/png"
  check "image is docs/logo.png" cmp -s "$work/logo" "$sample/docs/logo.png"
  got=$(fetch "${address}docs/style.css" "$work/css")
  check "stylesheet: 200, sniffed as text/plain (got '$got')" test "${got% *}" = "200 text/plain; charset=utf-8"
  got=$(fetch "${address}docs/no-such-page.html" "$work/none")
  check "a missing page redirects to the sample's address (got '$got')" test "$got" = "307 text/html; charset=utf-8 $address"
  got=$(fetch "http://127.0.0.1:$forge_port/api/v1/repos/forgedocs/handbook/contents/docs%2Findex.html" "$work/direct")
  check "localforge wants the demo's token (got '$got')" test "${got%% *}" = 401

  # Ctrl-C: the terminal sends SIGINT to the whole foreground group.
  kill -INT -- "-$demo_pid"
  if wait_exit "$demo_pid" 20; then pass "Ctrl-C ends the demo (status $status)"; else fail "Ctrl-C ends the demo"; fi
  demo_pid=
  check "after Ctrl-C localforge is gone" gone "$forge_pid"
  check "after Ctrl-C forgedocs is gone" gone "$service_pid"
  check "after Ctrl-C both ports are closed" eval "closed $port && closed $forge_port"

  # SIGTERM to the script alone, with another sample root.
  mkdir -p "$work/root/me/notes/docs"
  printf '<!DOCTYPE html>\n<title>notes</title><p>a sample of my own\n' >"$work/root/me/notes/docs/index.html"
  port=$(free_port)
  forge_port=$(free_port)
  start_demo "$work/root" "$port" "$forge_port"
  if wait_line "$work/out" "^http://" 30; then
    check "the address names the repository of SAMPLE_ROOT" grep -qx -- "http://localhost:$port/me/notes/" "$work/out"
    got=$(fetch "http://localhost:$port/me/notes/" "$work/notes")
    check "SAMPLE_ROOT's page is served (got '$got')" grep -q "a sample of my own" "$work/notes"
  else
    fail "the demo starts on SAMPLE_ROOT"
    show_logs
  fi
  forge_pid=$(child_pid localforge)
  service_pid=$(child_pid forgedocs)
  kill -TERM "$demo_pid"
  if wait_exit "$demo_pid" 20; then pass "SIGTERM ends the demo (status $status)"; else fail "SIGTERM ends the demo"; fi
  demo_pid=
  check "after SIGTERM localforge is gone" gone "$forge_pid"
  check "after SIGTERM forgedocs is gone" gone "$service_pid"
  check "after SIGTERM both ports are closed" eval "closed $port && closed $forge_port"

  # One program dying ends the demo, which stops the other.
  port=$(free_port)
  forge_port=$(free_port)
  start_demo "$src/examples" "$port" "$forge_port"
  if wait_line "$work/out" "^http://" 30; then
    forge_pid=$(child_pid localforge)
    kill -KILL "$(child_pid forgedocs)"
    if wait_exit "$demo_pid" 20; then
      check "service died: the demo fails (status $status)" test "$status" -ne 0
      check "service died: it says so" grep -q "forgedocs stopped unexpectedly" "$work/err"
      check "service died: localforge is gone" gone "$forge_pid"
    else
      fail "service died: the demo ends"
      show_logs
      stop_demo
    fi
  else
    fail "the demo starts"
    show_logs
    stop_demo
  fi
  demo_pid=

  # A port that something already listens on.
  local taken
  taken=$(free_port)
  LOCALFORGE_ROOT=$work/root LOCALFORGE_PORT=$taken "$build/localforge" 2>/dev/null &
  squatter_pid=$!
  for _ in $(seq 100); do accepts "$taken" && break; sleep 0.05; done
  for which in forge service; do
    port=$(free_port)
    forge_port=$(free_port)
    if [ "$which" = forge ]; then forge_port=$taken; else port=$taken; fi
    start_demo "$src/examples" "$port" "$forge_port"
    if wait_exit "$demo_pid" 30; then
      check "$which port taken: the demo fails (status $status)" test "$status" -ne 0
      check "$which port taken: it says which port" grep -q "port $taken is already in use" "$work/err"
    else
      fail "$which port taken: the demo ends"
      show_logs
      stop_demo
    fi
    demo_pid=
  done
  kill "$squatter_pid" 2>/dev/null
  wait "$squatter_pid" 2>/dev/null
  squatter_pid=

  # A port bound but not listening: found only when the service fails to
  # bind, after localforge has started; localforge must be stopped again.
  taken=$(free_port)
  python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("0.0.0.0", int(sys.argv[1])))
print("bound", flush=True)
time.sleep(120)' "$taken" >"$work/squatter" &
  squatter_pid=$!
  wait_line "$work/squatter" "bound" 10
  forge_port=$(free_port)
  start_demo "$src/examples" "$taken" "$forge_port"
  if wait_exit "$demo_pid" 30; then
    check "service cannot bind: the demo fails (status $status)" test "$status" -ne 0
    check "service cannot bind: it says which port" grep -q "port $taken is already in use" "$work/err"
    check "service cannot bind: localforge was stopped" closed "$forge_port"
  else
    fail "service cannot bind: the demo ends"
    show_logs
    stop_demo
  fi
  demo_pid=
}

# Opens the probe page under ADDRESS, keeps the report in REPORT and counts
# its checks; its lines are left in $work/probe.out.
probe() {
  local address=$1 report=$2
  run_browser --virtual-time-budget=15000 --dump-dom "${address}docs/probe.html" >"$work/probe.dom"
  python3 - "$work/probe.dom" "$address" "$report" >"$work/probe.out" <<'EOF'
import html, json, re, sys
dom, address, out = sys.argv[1:4]
m = re.search(r'<pre id="report">(.*?)</pre>', open(dom, encoding="utf-8").read(), re.S)
if not m or not m.group(1).startswith("{"):
    print("FAIL: the probe page wrote no report")
    sys.exit(0)
r = json.loads(html.unescape(m.group(1)))
json.dump(r, open(out, "w"), indent=2)
i, g = r.get("index", {}), r.get("guide", {})
def check(what, ok):
    print(("ok: " if ok else "FAIL: ") + what)
check("probe: the index page is in standards mode (%s)" % i.get("mode"), i.get("mode") == "CSS1Compat")
check("probe: the index page's text is shown", "publishes documentation" in i.get("text", ""))
check("probe: the image loaded (naturalWidth %s)" % i.get("logoWidth"), i.get("logoWidth") == 64)
check("probe: the link leads to the second page (%s)" % g.get("url"), g.get("url") == address + "docs/guide.html")
check("probe: the second page loaded (%s)" % g.get("title"), "Configuration and authoring" in (g.get("title") or ""))
check("probe: the second page's image loaded", g.get("logoWidth") == 64)
check("probe: the second page links back to %s" % address, g.get("homeHref") == address)
applied = i.get("bodyBackground") == "rgb(251, 250, 247)"
print("note: stylesheet docs/style.css %s (rules seen: %s, body background %s, link colour %s)" % (
    "was applied" if applied else "was NOT applied",
    i.get("stylesheetRules"), i.get("bodyBackground"), i.get("linkColor")))
EOF
  cat "$work/probe.out"
  checks=$((checks + $(grep -c '^ok: \|^FAIL: ' "$work/probe.out")))
  failures=$((failures + $(grep -c '^FAIL: ' "$work/probe.out")))
}

browser() {
  local chromium=${CHROMIUM:-}
  if [ -z "$chromium" ]; then
    chromium=$(command -v chromium || command -v chromium-browser || true)
  fi
  if [ -z "$chromium" ] || [ ! -x "$chromium" ]; then
    note "SKIP: no Chromium (set CHROMIUM, or run scripts/install-deps chromium)"
    exit 77
  fi
  local artifacts=$build/artifacts
  mkdir -p "$artifacts"
  local flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --disable-dev-shm-usage)
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  run_browser() {
    timeout 120 "$chromium" "${flags[@]}" --user-data-dir="$(mktemp -d "$work/profile.XXXXXX")" "$@" \
      2>>"$artifacts/demo-chromium.log"
  }
  : >"$artifacts/demo-chromium.log"

  # The sample as shipped, plus a probe page that loads the index page in a
  # frame of the same origin, reads what the browser made of it, follows its
  # link to the second page and writes a report into its own DOM.
  mkdir -p "$work/root/forgedocs"
  cp -r "$sample" "$work/root/forgedocs/"
  cat >"$work/root/forgedocs/handbook/docs/probe.html" <<'EOF'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>probe</title></head>
<body>
<pre id="report">pending</pre>
<iframe id="page" src="../" width="1000" height="800"></iframe>
<script>
  const report = {};
  const frame = document.getElementById('page');
  let step = 0;
  frame.addEventListener('load', () => {
    const doc = frame.contentDocument;
    if (step === 0) {
      const logo = doc.getElementById('logo');
      const link = doc.getElementById('guide-link');
      const sheet = doc.querySelector('link[rel=stylesheet]');
      let rules = -1;
      try { rules = sheet && sheet.sheet ? sheet.sheet.cssRules.length : -1; } catch (e) { rules = -2; }
      report.index = {
        title: doc.title,
        mode: doc.compatMode,
        text: doc.body.innerText.slice(0, 200),
        logoWidth: logo ? logo.naturalWidth : -1,
        stylesheetRules: rules,
        bodyBackground: getComputedStyle(doc.body).backgroundColor,
        linkColor: link ? getComputedStyle(link).color : null,
        guideHref: link ? link.href : null,
      };
      step = 1;
      if (link) frame.src = link.href; else finish();
    } else {
      const home = doc.getElementById('home-link');
      const img = home ? home.querySelector('img') : null;
      report.guide = {
        url: frame.contentWindow.location.href,
        title: doc.title,
        homeHref: home ? home.href : null,
        logoWidth: img ? img.naturalWidth : -1,
      };
      finish();
    }
  });
  function finish() { document.getElementById('report').textContent = JSON.stringify(report); }
</script>
</body></html>
EOF
  local port forge_port address
  port=$(free_port)
  forge_port=$(free_port)
  address="http://localhost:$port/forgedocs/handbook/"
  start_demo "$work/root" "$port" "$forge_port"
  if ! wait_line "$work/out" "^http://" 30; then
    fail "the demo starts"
    show_logs
    return
  fi

  run_browser --dump-dom "$address" >"$work/index.dom"
  check "index page: its title" grep -q "<title>forgedocs handbook</title>" "$work/index.dom"
  check "index page: its text" grep -q "publishes documentation straight out of" "$work/index.dom"
  check "index page: the link to the second page" grep -q 'href="docs/guide.html"' "$work/index.dom"
  run_browser --dump-dom "${address}docs/guide.html" >"$work/guide.dom"
  check "second page: its heading" grep -q "<h1>Configuration and authoring</h1>" "$work/guide.dom"
  check "second page: the link back" grep -q 'href="\.\./"' "$work/guide.dom"

  probe "$address" "$artifacts/demo-browser-report.json"
  local css_type
  css_type=$(curl -s --noproxy '*' -o /dev/null -w '%{content_type}' "${address}docs/style.css")
  note "note: the service sent docs/style.css as '$css_type'"
  {
    grep -h "^note: stylesheet" "$work/probe.out"
    note "note: the service sent docs/style.css as '$css_type' (content sniffing, the default)"
  } >"$artifacts/demo-stylesheet.txt"

  rm -f "$artifacts/demo-index.png"
  run_browser --window-size=1000,800 --screenshot="$artifacts/demo-index.png" "$address" >/dev/null
  check "a screenshot of the index page is kept ($artifacts/demo-index.png)" \
    test "$(head -c 8 "$artifacts/demo-index.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a
  stop_demo

  # The same pages with web assets typed by file name: the stylesheet counts.
  port=$(free_port)
  forge_port=$(free_port)
  address="http://localhost:$port/forgedocs/handbook/"
  CONTENT_TYPES=extension start_demo "$work/root" "$port" "$forge_port"
  if ! wait_line "$work/out" "^http://" 30; then
    fail "the demo starts with CONTENT_TYPES=extension"
    show_logs
    return
  fi
  probe "$address" "$artifacts/demo-browser-report-extension.json"
  check "CONTENT_TYPES=extension: the stylesheet is applied" grep -q "^note: stylesheet docs/style.css was applied" "$work/probe.out"
  css_type=$(curl -s --noproxy '*' -o /dev/null -w '%{content_type}' "${address}docs/style.css")
  note "note: with CONTENT_TYPES=extension the service sent docs/style.css as '$css_type'"
  {
    grep -h "^note: stylesheet" "$work/probe.out" | sed 's/^note: /note: CONTENT_TYPES=extension: /'
    note "note: with CONTENT_TYPES=extension the service sent docs/style.css as '$css_type'"
  } >>"$artifacts/demo-stylesheet.txt"
  stop_demo
}

case $mode in
  lifecycle) lifecycle ;;
  browser) browser ;;
  *) note "unknown mode '$mode'"; exit 2 ;;
esac
finish
