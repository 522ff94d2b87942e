// Runs before the module script in every web view; records whether this web view
// can run ES modules, so the page (and its tests) can tell which road was taken.
(function () {
  "use strict";
  var root = document.documentElement;
  var supported =
    typeof HTMLScriptElement !== "undefined" &&
    "noModule" in HTMLScriptElement.prototype;
  // dataset is missing in the oldest web views; the attribute form works everywhere.
  root.setAttribute("data-module-scripts", supported ? "supported" : "unsupported");
})();
