// Shared code of the web interface: talking to the handler and reading its
// replies, the page's language, header, dialogs and tables. Every page loads
// texts.js and then this file; it defines the global `zezez`.
'use strict';

var zezez = (function () {
  // The value the handler requires in the X-CSRF-Token header; it is a build
  // setting of the handler (ZEZEZ_CSRF_TOKEN) and must be changed with it.
  var CSRF_TOKEN = 'qolvi';

  // The handler's URL, relative to the page: the templates put its program
  // name into data-cgi on <body>.
  function cgi() {
    return (document.body && document.body.getAttribute('data-cgi')) || 'zezez.cgi';
  }

  // ---- Reading replies ------------------------------------------------------
  // The replies are script object literals rather than strict JSON: member
  // names may stand without quotes ("is_ban: true", "{val0:\"a\"}") and the
  // batch array ends in a "null" element after a trailing comma. This reader
  // takes JSON plus those forms and never evaluates anything.
  function parse(text) {
    var i = 0;
    var n = text.length;

    function fail(what) {
      throw new SyntaxError('reply: ' + what + ' at ' + i);
    }
    function space() {
      while (i < n) {
        var c = text.charCodeAt(i);
        if (c === 32 || c === 9 || c === 10 || c === 13) i++;
        else break;
      }
    }
    function string() {
      var quote = text[i++];
      var out = '';
      while (i < n) {
        var c = text[i++];
        if (c === quote) return out;
        if (c !== '\\') { out += c; continue; }
        var e = text[i++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'u':
            out += String.fromCharCode(parseInt(text.substr(i, 4), 16));
            i += 4;
            break;
          default: out += e;
        }
      }
      fail('unterminated string');
    }
    function word() {
      var start = i;
      while (i < n && /[A-Za-z0-9_$.+\-]/.test(text[i])) i++;
      if (start === i) fail('unexpected character');
      return text.slice(start, i);
    }
    function value() {
      space();
      var c = text[i];
      if (c === '{') return object();
      if (c === '[') return array();
      if (c === '"' || c === "'") return string();
      var w = word();
      if (w === 'true') return true;
      if (w === 'false') return false;
      if (w === 'null') return null;
      var num = Number(w);
      if (isNaN(num)) fail('bad value ' + w);
      return num;
    }
    function object() {
      var out = {};
      i++;
      for (;;) {
        space();
        if (text[i] === '}') { i++; return out; }
        var key = text[i] === '"' || text[i] === "'" ? string() : word();
        space();
        if (text[i++] !== ':') fail('expected ":"');
        out[key] = value();
        space();
        if (text[i] === ',') i++;
        else if (text[i] !== '}') fail('expected "," or "}"');
      }
    }
    function array() {
      var out = [];
      i++;
      for (;;) {
        space();
        if (text[i] === ']') { i++; return out; }
        out.push(value());
        space();
        if (text[i] === ',') i++;
        else if (text[i] !== ']') fail('expected "," or "]"');
      }
    }

    var result = value();
    space();
    if (i < n) fail('text after the value');
    return result;
  }

  // Texts the handler passes on from the daemon in the connections snapshot
  // and in resident texts carry every "%" doubled.
  function undouble(v) {
    if (typeof v === 'string') return v.replace(/%%/g, '%');
    if (Array.isArray(v)) return v.map(undouble);
    if (v && typeof v === 'object') {
      var out = {};
      Object.keys(v).forEach(function (k) { out[k] = undouble(v[k]); });
      return out;
    }
    return v;
  }

  // ---- Session and request token -------------------------------------------
  function cookie(name) {
    var parts = document.cookie ? document.cookie.split(';') : [];
    for (var k = 0; k < parts.length; k++) {
      var p = parts[k].replace(/^\s+/, '');
      if (p.indexOf(name + '=') === 0) return p.slice(name.length + 1);
    }
    return null;
  }

  // The request token: the sum of the bytes of the session number, each taken
  // as a signed 8-bit value.
  function token() {
    var sid = cookie('session_num') || '';
    var bytes = new TextEncoder().encode(sid);
    var sum = 0;
    for (var k = 0; k < bytes.length; k++) sum += bytes[k] > 127 ? bytes[k] - 256 : bytes[k];
    return String(sum);
  }

  // The handler decodes "%XX" only ("+" stays "+"), so every value is sent
  // with encodeURIComponent, never as a browser form would send it.
  function encode(fields) {
    return Object.keys(fields).map(function (k) {
      return k + '=' + encodeURIComponent(fields[k]);
    }).join('&');
  }

  // ---- Language -------------------------------------------------------------
  // Every text of the interface is in texts.js, in English and Turkish.
  var TEXTS = window.ZEZEZ_TEXTS || {};
  var LANGUAGES = [['eng', 'English'], ['tur', 'Türkçe']];

  // The handler writes the page's language into data-lang: the request's
  // "lang", else the cookie "cookie_lang", else the device's. It writes the ban
  // page before it knows the device's, so the cookie is read here as well.
  function lang() {
    var chosen = (document.body && document.body.getAttribute('data-lang')) || cookie('cookie_lang');
    return chosen === 'tur' ? 'tur' : 'eng';
  }

  // The text `key` in the page's language, with {name} replaced from args.
  function t(key, args) {
    var entry = TEXTS[key];
    var text = entry ? entry[lang() === 'tur' ? 1 : 0] : key;
    return text.replace(/\{(\w+)\}/g, function (all, name) {
      return args && args[name] !== undefined && args[name] !== null ? String(args[name]) : all;
    });
  }

  function locale() { return lang() === 'tur' ? 'tr-TR' : 'en-GB'; }
  function time(date) { return date.toLocaleTimeString(locale()); }
  // A number as the language writes it, with at most one decimal.
  function number(n) { return n.toLocaleString(locale(), { maximumFractionDigits: 1 }); }

  function languageName(code) {
    for (var k = 0; k < LANGUAGES.length; k++) if (LANGUAGES[k][0] === code) return LANGUAGES[k][1];
    return code;
  }

  // The choice is kept in the cookie that the handler reads on every request,
  // the login and ban pages included; the page is then loaded again.
  function chooseLanguage(code) {
    document.cookie = 'cookie_lang=' + encodeURIComponent(code) + '; path=/; max-age=31536000; samesite=strict';
    location.replace(location.href);
  }

  // Static texts carry their key in data-text; the English in the page is what
  // shows without scripts.
  function translatePage() {
    document.documentElement.lang = lang() === 'tur' ? 'tr' : 'en';
    Array.prototype.forEach.call(document.querySelectorAll('[data-text]'), function (node) {
      node.textContent = t(node.getAttribute('data-text'));
    });
  }

  // The page's language choice: the select #lang that a page has, or one added
  // to its header.
  function languageChoice() {
    var select = $('lang');
    if (!select) {
      var bar = document.querySelector('.topbar');
      if (!bar) return;
      select = el('select', { id: 'lang', class: 'lang' });
      bar.appendChild(el('label', { class: 'lang-choice' }, [el('span', { class: 'hidden-label', text: t('language') }), select]));
    }
    while (select.firstChild) select.removeChild(select.firstChild);
    LANGUAGES.forEach(function (l) { select.appendChild(el('option', { value: l[0], text: l[1] })); });
    select.value = lang();
    select.addEventListener('change', function () { chooseLanguage(select.value); });
  }

  // ---- Pages and the header -------------------------------------------------
  // The mobile view is the address's viewmode; its links keep it.
  function mobile() {
    return /(^|[?&])viewmode=mobile(&|$)/.test(location.search) ||
      (document.body !== null && document.body.classList.contains('mobile'));
  }

  function pageUrl(view) {
    var query = [];
    if (mobile()) query.push('viewmode=mobile');
    if (view) query.push('v2_view=' + view);
    return cgi() + (query.length ? '?' + query.join('&') : '');
  }

  var PAGES = [['start', '', 'nav_status'], ['info', 'info.html', 'nav_info'],
    ['settings', 'settings.html', 'nav_settings'], ['maintenance', 'maintenance.html', 'nav_maintenance']];

  // The same links on every page, desktop and mobile.
  function buildNav() {
    var nav = document.querySelector('.topbar nav');
    if (!nav) return;
    var here = (document.body.getAttribute('data-page') || '').replace(/-mobile$/, '');
    PAGES.forEach(function (p) {
      var a = el('a', { href: pageUrl(p[1]), text: t(p[2]), 'data-nav': p[0] });
      if (p[0] === here) a.className = 'current';
      nav.appendChild(a);
    });
    nav.appendChild(mobile()
      ? el('a', { href: cgi() + '?viewmode=desktop', text: t('nav_full'), 'data-nav': 'desktop' })
      : el('a', { href: cgi() + '?viewmode=mobile', text: t('nav_mobile'), 'data-nav': 'mobile' }));
    var out = el('a', { id: 'logout', href: pageUrl(''), text: t('nav_logout') });
    out.addEventListener('click', function (e) { e.preventDefault(); logout(); });
    nav.appendChild(out);
  }

  // The handler's logout ends the session on the device: it removes the
  // session's record and expires its cookies. Then the login page.
  function logout() {
    var home = pageUrl('');
    return fetch(cgi(), {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded; charset=UTF-8' },
      body: encode({ v2_action: 'logout', tokenget: token() })
    }).then(function () { notice('logged_out'); location.replace(home); },
      function () { location.replace(home); });
  }

  // ---- A session that ended ------------------------------------------------
  // The page's own address, as far as it names a page: the login page that
  // follows returns there after the login. Nothing else of the address is
  // kept, so a return never repeats an action.
  function here() {
    var view = /(^|[?&])v2_view=([a-z-]+\.html)(&|$)/.exec(location.search);
    return pageUrl(view ? view[2] : '');
  }

  // Why the login page shows: set by the page that goes there, read once.
  var NOTICE = 'zezez_notice';
  function notice(key) {
    try {
      if (key) sessionStorage.setItem(NOTICE, key);
      else {
        var kept = sessionStorage.getItem(NOTICE);
        sessionStorage.removeItem(NOTICE);
        return kept;
      }
    } catch (e) { /* storage off: the login page shows without a word */ }
    return null;
  }

  // The session is gone (logged out elsewhere, banned, expired): the page's
  // own address now gives the login page (or the ban page), which returns
  // here after the login.
  function toLogin() {
    notice('session_ended');
    location.replace(here());
  }

  // True when a reply is one of the handler's pages for a client without a
  // session: the login page or the ban page.
  function isLoginPage(text) {
    return /<body[^>]*data-page="(login|ban)"/.test(text);
  }

  // ---- Status API -----------------------------------------------------------
  // Resident requests, one object each; the names are the res_ parameters
  // without their prefix.
  function readRecords(id, size) {
    return { config_id: id, config_action: 1, struct_size: size };
  }
  // A read as the daemon's text; the handler takes a read only with a field
  // count, even where it does not use it.
  function readText(id) {
    return { config_id: id, config_action: 1, struct_size: 0, json: 1 };
  }
  function writeRecord(id, size, pos, fields) {
    return { config_id: id, config_action: 3, struct_size: size, pos: pos, buf: fields.join('|') };
  }
  // A delete that names the record by its fields; pos is where it stood in
  // the list just read.
  function deleteRecord(id, size, pos, fields) {
    return { config_id: id, config_action: 2, struct_size: size, pos: pos, delex: 1, buf: fields.join('|') };
  }

  // Sends a batch of resident requests and resolves to the reply object, with
  // its "rq" array holding one result per request. A session that is no longer
  // logged in (or an address that got banned) goes back to the login page.
  function api(requests, options) {
    var fields = { v2: 'y', rq: String(requests.length) };
    requests.forEach(function (r, index) {
      Object.keys(r).forEach(function (name) {
        fields['res_' + name + index] = String(r[name]);
      });
    });
    if (options && options.save) fields.res_save = '1';
    fields.tokenget = token();
    return fetch(cgi(), {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: {
        'Content-Type': 'application/x-www-form-urlencoded; charset=UTF-8',
        'X-CSRF-Token': CSRF_TOKEN
      },
      body: encode(fields)
    }).then(function (response) {
      // A refused request gets no reply at all, which the web server turns
      // into an error of its own.
      if (!response.ok) throw new Error(t('err_refused'));
      return response.text();
    }).then(function (text) {
      if (text === '') throw new Error(t('err_refused'));
      // The ban page is HTML; the login probe form has no batch.
      if (text.charAt(0) === '<') { toLogin(); throw new Error(t('err_logged_out')); }
      var reply = parse(text);
      if (reply.auth === false && !reply.rq) { toLogin(); throw new Error(t('err_logged_out')); }
      var results = (reply.rq || []).slice(0, requests.length);
      reply.rq = results.map(function (r) {
        if (r && r.resident !== undefined) r.resident = undouble(r.resident);
        return r;
      });
      if (reply.rpcWAN) reply.rpcWAN = undouble(reply.rpcWAN);
      return reply;
    }, function (err) {
      if (err instanceof TypeError) throw new Error(t('err_no_answer'));
      throw err;
    });
  }

  // Records as arrays of field texts (null for a missing value).
  function records(result, size) {
    return ((result && result.records) || []).map(function (r) {
      var out = [];
      for (var k = 0; k < size; k++) out.push(r['val' + k] === undefined ? null : r['val' + k]);
      return out;
    });
  }

  // Where a record with exactly these fields stands in a list just read, or
  // -1. A missing value and an empty one are the same (both travel empty).
  function findRecord(list, fields) {
    for (var k = 0; k < list.length; k++) {
      var same = fields.every(function (f, i) { return (list[k][i] || '') === (f || ''); });
      if (same) return k;
    }
    return -1;
  }

  // The home network from the connections snapshot: the first interface that
  // is not a WAN line and has an addressed service.
  function homeNetwork(wan) {
    var names = (wan && wan.iface_names) || {};
    for (var name in names) {
      var iface = names[name] || {};
      if (iface.is_wan === true) continue;
      var services = iface.services || {};
      for (var s in services) {
        if (services[s] && services[s].ip) return { iface: iface, service: services[s] };
      }
    }
    return null;
  }

  // ---- Downloads and uploads ------------------------------------------------
  // Asks for a download and saves it under the name the handler gives it.
  // Resolves to that name, or to null when the device had nothing to send. A
  // login or ban page in its place means the session ended.
  function download(action) {
    var url = cgi() + '?' + encode({ v2_action: action, tokenget: token() });
    return fetch(url, { credentials: 'same-origin', cache: 'no-store' }).then(function (response) {
      var disposition = response.headers.get('Content-Disposition') || '';
      var m = /filename="([^"]*)"/.exec(disposition);
      if (!response.ok || !m) {
        // A login page or nothing in its place: the status request tells an
        // ended session (it leaves for the login page) from a missing file.
        return api([]).then(function () { return null; });
      }
      return response.blob().then(function (blob) {
        var a = document.createElement('a');
        a.href = URL.createObjectURL(blob);
        a.download = m[1];
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(function () { URL.revokeObjectURL(a.href); }, 10000);
        return m[1];
      });
    }, function () { throw new Error(t('err_no_answer')); });
  }

  // Uploads one file as the multipart part `field` (the only part, so it is
  // the last one, as the handler requires), under the file name `name`: the
  // owner's own name means nothing to the device, and some names are the
  // handler's own files, which it never takes. A quick status request first:
  // a session that has ended sends the owner to the login page rather than
  // megabytes nowhere. onprogress gets the fraction sent. Resolves to the
  // number the device answered with; any other answer is explained.
  function upload(field, file, name, onprogress) {
    return api([]).then(function () {
      return new Promise(function (resolve, reject) {
        var form = new FormData();
        form.append(field, file, name);
        var xhr = new XMLHttpRequest();
        xhr.open('POST', cgi());
        xhr.withCredentials = true;
        xhr.upload.onprogress = function (e) {
          if (e.lengthComputable && onprogress) onprogress(e.loaded / e.total);
        };
        xhr.onload = function () {
          var text = xhr.responseText || '';
          var m = /<body>(-?\d+)<\/body>/.exec(text);
          if (xhr.status === 200 && m) { resolve(Number(m[1])); return; }
          if (isLoginPage(text)) { toLogin(); reject(new Error(t('err_logged_out'))); return; }
          if (xhr.status !== 200) reject(new Error(t('err_upload_status', { status: xhr.status })));
          else if (text.trim() === '') reject(new Error(t('err_upload_empty')));
          else reject(new Error(t('err_upload_page')));
        };
        xhr.onerror = function () { reject(new Error(t('err_upload'))); };
        xhr.send(form);
      });
    });
  }

  // ---- Small DOM helpers ----------------------------------------------------
  function $(id) { return document.getElementById(id); }

  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'text') node.textContent = attrs[k];
      else if (k === 'class') node.className = attrs[k];
      else node.setAttribute(k, attrs[k]);
    });
    (children || []).forEach(function (c) {
      if (c !== null && c !== undefined) node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    });
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  // A definition list from [label, value] rows, a value being a text, a node
  // or a list of them; rows without a value are left out.
  function kv(rows) {
    var dl = el('dl', { class: 'kv' });
    rows.forEach(function (row) {
      if (row[1] === undefined || row[1] === null || row[1] === '') return;
      dl.appendChild(el('dt', { text: row[0] }));
      dl.appendChild(el('dd', {}, (Array.isArray(row[1]) ? row[1] : [row[1]]).map(function (v) {
        return v instanceof Node || v === null ? v : String(v);
      })));
    });
    return dl;
  }

  // A table; with the class "cards" its rows turn into labelled blocks in a
  // narrow card (zezez.css). A row is an array of cells (texts or nodes), or an
  // object { cells, attrs }.
  function table(headers, rows, attrs) {
    return el('table', attrs || {}, [
      el('thead', {}, [el('tr', {}, headers.map(function (h) { return el('th', {}, [h]); }))]),
      el('tbody', {}, rows.map(function (row) {
        var cells = Array.isArray(row) ? row : row.cells;
        return el('tr', Array.isArray(row) ? {} : row.attrs, cells.map(function (cell, k) {
          if (cell instanceof Node && cell.nodeName === 'TD') return cell;
          var td = el('td', { 'data-label': typeof headers[k] === 'string' ? headers[k] : '' });
          if (cell instanceof Node) td.appendChild(cell);
          else td.textContent = cell === null || cell === undefined ? '' : String(cell);
          return td;
        }));
      }))
    ]);
  }

  function pill(text, kind) {
    return el('span', { class: 'pill' + (kind ? ' ' + kind : ''), text: text });
  }

  // A text with nodes in its {places}: a list for el() or message().
  function words(key, args) {
    var texts = {};
    var nodes = {};
    Object.keys(args || {}).forEach(function (k) {
      if (args[k] instanceof Node) nodes[k] = args[k];
      else texts[k] = args[k];
    });
    return t(key, texts).split(/(\{\w+\})/).filter(Boolean).map(function (piece) {
      var m = /^\{(\w+)\}$/.exec(piece);
      return m && nodes[m[1]] ? nodes[m[1]] : piece;
    });
  }

  // A name the owner or the device chose (a file name, say): it may break
  // anywhere rather than run out of its box.
  function ident(text) {
    return el('span', { class: 'ident', text: text });
  }

  // A result in the page's message box: read out when it changes, at once
  // when it is an error. The content is a text or a list from words().
  function message(node, content, ok) {
    node.setAttribute('role', ok ? 'status' : 'alert');
    clear(node);
    (Array.isArray(content) ? content : [content]).forEach(function (c) {
      node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    });
    node.className = 'msg ' + (ok ? 'ok' : 'bad');
  }

  // A question that must be answered before something that cannot be undone.
  // Resolves to true only for the confirming button; Escape cancels.
  function confirm(o) {
    return new Promise(function (resolve) {
      var ok = el('button', { type: 'button', id: 'confirm-ok', class: o.danger ? 'danger' : '', text: o.ok });
      var cancel = el('button', { type: 'button', id: 'confirm-cancel', class: 'secondary', text: t('cancel') });
      var dialog = el('dialog', { id: 'confirm', class: 'confirm', 'aria-labelledby': 'confirm-title' }, [
        el('h2', { id: 'confirm-title', text: o.title }),
        el('p', {}, Array.isArray(o.text) ? o.text : [o.text]),
        o.warning ? el('p', { class: 'warning', id: 'confirm-warning', text: o.warning }) : null,
        el('div', { class: 'actions' }, [cancel, ok])
      ]);
      ok.addEventListener('click', function () { dialog.close('ok'); });
      cancel.addEventListener('click', function () { dialog.close('cancel'); });
      dialog.addEventListener('close', function () {
        dialog.remove();
        resolve(dialog.returnValue === 'ok');
      });
      document.body.appendChild(dialog);
      dialog.showModal();
      cancel.focus();
    });
  }

  // Each page's script runs after this file, at the end of <body>.
  translatePage();
  buildNav();
  languageChoice();
  // A word left for a login page that never came is not shown on a later one.
  if (!/^(login|ban)$/.test(document.body.getAttribute('data-page') || '')) notice();

  return {
    parse: parse, undouble: undouble, cookie: cookie, token: token, cgi: cgi, pageUrl: pageUrl,
    lang: lang, t: t, time: time, number: number, languageName: languageName, mobile: mobile,
    api: api, records: records, readRecords: readRecords, readText: readText,
    writeRecord: writeRecord, deleteRecord: deleteRecord, findRecord: findRecord, homeNetwork: homeNetwork,
    download: download, upload: upload, logout: logout, here: here, notice: notice,
    $: $, el: el, clear: clear, kv: kv, table: table, pill: pill, message: message, confirm: confirm,
    words: words, ident: ident
  };
})();
