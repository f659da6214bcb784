// The ban page: counts the seconds down and returns to the login page when
// the ban is over. Without scripts the owner follows its link when the time
// is up; the page never reloads by itself on a timer that nobody can stop.
'use strict';

(function () {
  var Z = zezez;
  Z.$('ban-done').hidden = true;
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
