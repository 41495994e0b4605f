// Installed as /usr/share/nupi/kwin-focus.js. Run by Nupi for one query:
// tells Nupi, over the session bus, which window is active.
(function () {
    // KWin 6 names it activeWindow, KWin 5 activeClient.
    var w = workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient;
    var pid = w ? w.pid : 0;
    var title = w ? String(w.caption) : "";
    if (typeof pid !== "number" || pid < 0 || pid > 2147483647) pid = 0;
    callDBus("io.nupi.Focus", "/io/nupi/Focus", "io.nupi.Focus", "Reply", pid, title);
})();
