// Only web views without module-script support run this (it is loaded with nomodule):
// the application cannot start there, so send them to the explanation page.
(function () {
  "use strict";
  if (window.location.pathname !== "/unsupported.html") {
    window.location.replace("/unsupported.html");
  }
})();
