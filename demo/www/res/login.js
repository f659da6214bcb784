// The login page: a login that ends on a plain page address rather than a
// posted form. Its texts and the language choice come from zezez.js.
'use strict';

(function () {
  var Z = zezez;
  // The handler answers any page's address with this page while there is no
  // session: after the login the owner is back on that page (a bookmark, or
  // the page where the session ended).
  var page = Z.here();

  // Why the owner is here, when a page sent them: in a live region, so that
  // it is also read out.
  var why = Z.notice();
  if ((why === 'session_ended' || why === 'logged_out') && !document.querySelector('.login-error.key-bad_auth')) {
    var form = Z.$('login');
    var note = Z.el('p', { id: 'login-notice', class: 'login-notice', role: 'status', text: Z.t(why) });
    form.insertBefore(note, Z.$('login-error'));
  }

  // The form also works without this script; with it, the page that follows
  // the login is loaded afresh, so reloading it never posts the password again.
  var login = Z.$('login');
  login.addEventListener('submit', function (e) {
    e.preventDefault();
    Z.$('login-submit').disabled = true;
    fetch(login.action, { method: 'POST', body: new FormData(login), credentials: 'same-origin', cache: 'no-store' })
      .then(function (response) { return response.text(); })
      .then(function () { location.replace(page); }, function () { location.replace(page); });
  });
})();
