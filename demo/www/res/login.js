// The login page: a login that ends on a plain page address rather than a
// posted form. Its texts and the language choice come from zezez.js.
'use strict';

(function () {
  var Z = zezez;
  var home = Z.cgi() + (document.body.getAttribute('data-mobile') === '1' ? '?viewmode=mobile' : '');

  // The form also works without this script; with it, the page that follows
  // the login is loaded afresh, so reloading it never posts the password again.
  var form = Z.$('login');
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    Z.$('login-submit').disabled = true;
    fetch(form.action, { method: 'POST', body: new FormData(form), credentials: 'same-origin', cache: 'no-store' })
      .then(function (response) { return response.text(); })
      .then(function () { location.replace(home); }, function () { location.replace(home); });
  });
})();
