#!/usr/bin/python3
"""Drives the demo page in headless Chromium: starts scripts/run, opens the
page twice, sends a chat message from the first page and waits until each
page plays the other's camera, then stops scripts/run with Ctrl-C. Writes
what it saw as JSON to the file named by the first argument; the second
names the media path, "p2p" (scripts/run --no-janus) or "janus" (scripts/run
starts Janus). test_demo_browser.py runs it inside a network namespace of
its own and judges the result.

Waiting ends when what is awaited is there or after a generous limit; the
limits only keep a broken run from hanging, they judge nothing."""

import json
import os
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

from demo_run import DemoRun  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT = 90.0
CHAT_TEXT = "Hello from Alice"

PAGE_STATE = """
const remote = [...document.querySelectorAll('figure.remote')].map(f => ({
  session: f.dataset.session, connection: f.dataset.connection || '',
  name: f.querySelector('figcaption').textContent,
  videoWidth: f.querySelector('video').videoWidth, videoHeight: f.querySelector('video').videoHeight}));
return {
  status: document.getElementById('status').textContent,
  sessionId: window.demo ? window.demo.sessionId : null,
  mcu: window.demo ? window.demo.mcu : null,
  participants: [...document.querySelectorAll('#participants li')].map(li => li.textContent),
  chat: [...document.querySelectorAll('#chat li')].map(li => li.querySelector('.text').textContent),
  localVideoWidth: document.getElementById('local-video').videoWidth,
  remote: remote,
};
"""


# Of each connection that receives another participant's media: the
# addresses of the candidate pair it uses, the video frames it decoded and
# the "msid-semantic" of the remote description (Janus names itself there).
PEER_STATS = """
const done = arguments[arguments.length - 1];
Promise.all([...window.demo.peers.values()].map(async (peer) => {
  const stats = await peer.pc.getStats();
  const sdp = (peer.pc.remoteDescription || {}).sdp || '';
  const line = sdp.split('\\r\\n').find(l => l.startsWith('a=msid-semantic:'));
  const result = {pair: null, framesDecoded: 0, msidSemantic: line ? line.slice(16).trim() : null};
  for (const s of stats.values()) {
    if (s.type === 'transport' && s.selectedCandidatePairId) {
      const pair = stats.get(s.selectedCandidatePairId);
      result.pair = {local: stats.get(pair.localCandidateId).address,
                     remote: stats.get(pair.remoteCandidateId).address};
    }
    if (s.type === 'inbound-rtp' && s.kind === 'video') result.framesDecoded += s.framesDecoded || 0;
  }
  return result;
})).then(done, (e) => done(String(e)));
"""


def wait_until(check, timeout=WAIT):
    deadline = time.time() + timeout
    while True:
        value = check()
        if value or time.time() > deadline:
            return value
        time.sleep(0.2)


def browser(tmp):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update",
                "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                "--autoplay-policy=no-user-gesture-required",
                "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                "--user-data-dir=" + os.path.join(tmp, "chromium")):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=CHROMEDRIVER, log_path=os.path.join(tmp, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


def main(out_path, media):
    result = {"pages": {}, "error": None, "console": {}, "interfaces": os.popen("ip -br addr").read()}
    tmp = tempfile.mkdtemp(prefix="demo-browser-")
    demo = DemoRun(tmp, janus=media == "janus")
    driver = None
    try:
        demo.wait_ready()
        result["urls"] = demo.urls()
        driver = browser(tmp)
        windows = {}
        for name in ("Alice", "Bob"):
            if windows:
                driver.switch_to.new_window("window")
            driver.get(demo.page_url + "?room=browser-test&name=" + name)
            windows[name] = driver.current_window_handle

        def state(name):
            driver.switch_to.window(windows[name])
            return driver.execute_script(PAGE_STATE)

        # Both pages list both participants.
        wait_until(lambda: all(len(state(n)["participants"]) == 2 for n in windows))
        driver.switch_to.window(windows["Alice"])
        wait_until(lambda: driver.find_element(By.ID, "chat-input").is_enabled())
        driver.find_element(By.ID, "chat-input").send_keys(CHAT_TEXT)
        driver.find_element(By.ID, "chat-send").click()
        wait_until(lambda: CHAT_TEXT in state("Bob")["chat"])
        # Each page plays the other's camera.
        wait_until(lambda: all(s["remote"] and s["remote"][0]["videoWidth"] > 0
                               for s in (state(n) for n in windows)))

        def peer_stats(name):
            driver.switch_to.window(windows[name])
            return driver.execute_async_script(PEER_STATS)

        # Frames keep being decoded.
        wait_until(lambda: all(isinstance(p, list) and p and p[0]["framesDecoded"] > 0
                               for p in (peer_stats(n) for n in windows)))
        for name in windows:
            result["pages"][name] = state(name)
            result["pages"][name]["peers"] = peer_stats(name)
            result["console"][name] = [e["message"] for e in driver.get_log("browser")]
    except Exception:
        result["error"] = traceback.format_exc()
    finally:
        if driver is not None:
            driver.quit()
        # Ctrl-C: every program of the demo stops.
        try:
            result["exit_status"] = demo.interrupt()
        except Exception:
            result["exit_status"] = None
        result["left_running"] = demo.started_pids()
        result["log"] = demo.log()
        try:
            with open(os.path.join(demo.run_dir, "janus.log"), errors="replace") as f:
                result["janus_log"] = f.read()[-20000:]
        except OSError:
            result["janus_log"] = None
        demo.stop()
        with open(out_path, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "p2p")
