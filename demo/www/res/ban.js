// The ban page: counts the seconds down and returns to the login page when
// the ban is over (the page's refresh header does the same without scripts).
'use strict';

(function () {
  var Z = zezez;
  var node = Z.$('wait');
  var left = parseInt(node.getAttribute('data-wait'), 10) || 0;
  var timer = setInterval(function () {
    left = Math.max(0, left - 1);
    node.textContent = String(left);
    if (left === 0) {
      clearInterval(timer);
      Z.$('ban-done').hidden = false;
      location.replace(Z.cgi());
    }
  }, 1000);
})();
