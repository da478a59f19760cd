// Drives the built page in the trial program's window for window_terminate_test.sh: sign in,
// report "signedin" and wait for the test's "router" acknowledgement (it has seen the router
// answer), then press Export log bundle and report "dialog export"; the test ends the
// program while that dialog is open. The test writes `const CONFIG = {}` in front of this file.
(() => {
  const { report, until, run, buttonNamed, nav, signIn, acked } = window.e2e;

  run(async () => {
    await signIn();
    await report('signedin');
    await acked('router');
    nav(0).click();
    const exporter = await until('the export button', () => buttonNamed('Export log bundle'));
    exporter.click();
    await report('dialog', 'export');
    // The program ends under this wait.
    await acked('never');
  });
})();
