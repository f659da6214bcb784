// The login page: its texts in the interface's language, the language choice,
// and a login that ends on a plain page address rather than a posted form.
'use strict';

(function () {
  var Z = zezez;
  var TEXTS = {
    tur: {
      title: 'Cihaza giriş yapın',
      bad_auth: 'Kullanıcı adı veya şifre yanlış.',
      login: 'Kullanıcı adı',
      password: 'Şifre',
      submit: 'Giriş',
      mobile: 'Mobil görünüm',
      desktop: 'Tam site',
      language: 'Dil'
    }
  };
  var body = document.body;
  var lang = body.getAttribute('data-lang') || 'eng';
  var mobile = body.getAttribute('data-mobile') === '1';
  var home = Z.cgi() + (mobile ? '?viewmode=mobile' : '');

  var texts = TEXTS[lang];
  if (texts) {
    document.documentElement.lang = lang === 'tur' ? 'tr' : lang;
    Array.prototype.forEach.call(document.querySelectorAll('[data-text]'), function (node) {
      var t = texts[node.getAttribute('data-text')];
      if (t) node.textContent = t;
    });
  }

  var select = Z.$('lang');
  if (!Array.prototype.some.call(select.options, function (o) { return o.value === lang; })) {
    select.appendChild(Z.el('option', { value: lang, text: lang }));
  }
  select.value = lang;
  select.addEventListener('change', function () {
    document.cookie = 'cookie_lang=' + encodeURIComponent(select.value) + '; path=/';
    location.replace(home);
  });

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
