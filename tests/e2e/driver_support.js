// What the page drivers of the real-window tests share, served as /e2e-support.js before
// the driver (driven_page.sh). Every step is reported as a command of its own
// ("e2e_<step>_<hex of a text>"), which the shell answers "not found" and records in its
// test events; "e2e_shot_<name>" asks the test for a screenshot.
window.e2e = (() => {
  const shell = window.__LORQ_SHELL__;
  const hex = (text) => [...new TextEncoder().encode(String(text))].map((b) => b.toString(16).padStart(2, '0')).join('');
  const report = (step, text = '') => shell.invoke(`e2e_${step}_${hex(text)}`, {}).catch(() => undefined);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function until(what, test, timeoutMs = 90_000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const value = test();
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  }

  // Runs `body` once the page has loaded in English (switching reloads the page), then
  // reports "done", or runs `onFailure` and reports "failed" with the error.
  function run(body, onFailure = async () => undefined) {
    window.addEventListener('load', async () => {
      if (window.localStorage.getItem('lorq-router.language') !== 'en') {
        window.localStorage.setItem('lorq-router.language', 'en');
        window.location.reload();
        return;
      }
      try {
        await body();
        await report('done');
      } catch (error) {
        await onFailure().catch(() => undefined);
        await report('failed', String(error?.message ?? error));
      }
    });
  }

  return { report, sleep, until, run };
})();
