// The maintenance page: configuration backup, the system log, and uploads of
// firmware and configuration files, each checked and confirmed first.
'use strict';

(function () {
  var Z = zezez;
  var t = Z.t;
  var LOG = 130; // reading it also leaves the log where the export finds it
  var ACCEPTED = 20;
  var MB = 1024 * 1024;
  // The web server takes request bodies up to 64 MiB; the form's own lines
  // need a little of that.
  var FIRMWARE_MIN = MB;
  var FIRMWARE_MAX = 64 * MB - 4096;
  var CONFIG_MAX = MB;

  Z.$('backup').addEventListener('click', function () {
    var button = Z.$('backup');
    var msg = Z.$('backup-msg');
    button.disabled = true;
    msg.className = 'msg';
    msg.textContent = t('backup_preparing');
    Z.download('givemeconfig').then(function (name) {
      if (name) Z.message(msg, t('saved_as', { name: name }), true);
      else Z.message(msg, t('backup_none'), false);
    }, function (err) {
      Z.message(msg, err.message, false);
    }).then(function () { button.disabled = false; });
  });

  function readLog() {
    return Z.api([Z.readText(LOG)]).then(function (reply) {
      var r = reply.rq[0] || {};
      if (r.status !== 20 || !r.resident) throw new Error(t('log_none', { status: r.status }));
      return r.resident.list || '';
    });
  }

  Z.$('log-show').addEventListener('click', function () {
    readLog().then(function (text) {
      var pre = Z.$('log');
      pre.textContent = text;
      pre.hidden = false;
      Z.$('log-msg').textContent = '';
    }, function (err) { Z.message(Z.$('log-msg'), err.message, false); });
  });

  Z.$('log-export').addEventListener('click', function () {
    var msg = Z.$('log-msg');
    readLog().then(function () { return Z.download('exportlog'); }).then(function (name) {
      if (name) Z.message(msg, t('saved_as', { name: name }), true);
      else Z.message(msg, t('log_no_export'), false);
    }, function (err) { Z.message(msg, err.message, false); });
  });

  function size(bytes) {
    return Z.number(bytes / MB) + '\u00a0MB';
  }

  // What the page can tell about a file before the device sees it: resolves to
  // the reason it is not for this device, or null.
  var CHECKS = {
    firmware: function (file) {
      var ok = /\.(bin|img)$/i.test(file.name) && file.size >= FIRMWARE_MIN && file.size <= FIRMWARE_MAX;
      return Promise.resolve(ok ? null : t('firmware_not_image'));
    },
    config: function (file) {
      if (!/\.xml$/i.test(file.name) || file.size > CONFIG_MAX) return Promise.resolve(t('config_not_backup'));
      return file.text().then(function (text) {
        var doc = new DOMParser().parseFromString(text, 'application/xml');
        var root = doc.documentElement;
        if (doc.getElementsByTagName('parsererror').length || root.nodeName !== 'config') return t('config_not_backup');
        var board = document.body.getAttribute('data-board');
        var device = root.getAttribute('device');
        if (board && device !== board) return t('config_other_device', { device: device || '?' });
        return null;
      });
    }
  };

  var QUESTIONS = {
    firmware: { title: 'firmware_confirm_title', text: 'firmware_confirm_text', ok: 'firmware_button',
      accepted: 'firmware_accepted', refused: 'firmware_refused' },
    config: { title: 'restore_confirm_title', text: 'restore_confirm_text', ok: 'restore_button',
      accepted: 'restore_accepted', refused: 'restore_refused' }
  };

  function uploadForm(prefix) {
    var form = Z.$(prefix + '-form');
    var field = form.getAttribute('data-field');
    var bar = Z.$(prefix + '-progress');
    var msg = Z.$(prefix + '-msg');
    var button = form.querySelector('button');
    var words = QUESTIONS[field];
    var input = Z.$(prefix + '-file');
    input.addEventListener('change', function () {
      Z.$(prefix + '-name').textContent = input.files[0] ? input.files[0].name : t('no_file');
    });

    function send(file) {
      button.disabled = true;
      bar.hidden = false;
      bar.value = 0;
      msg.className = 'msg';
      msg.removeAttribute('data-result');
      msg.textContent = t('sending', { name: file.name });
      return Z.upload(field, file, function (fraction) {
        bar.value = Math.round(fraction * 100);
      }).then(function (result) {
        bar.value = 100;
        msg.setAttribute('data-result', String(result));
        if (result === ACCEPTED) Z.message(msg, t(words.accepted), true);
        else Z.message(msg, t(words.refused, { result: result }), false);
      }, function (err) {
        Z.message(msg, err.message, false);
      }).then(function () { button.disabled = false; });
    }

    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var file = input.files[0];
      if (!file) { Z.message(msg, t('choose_file'), false); return; }
      CHECKS[field](file).then(function (problem) {
        if (problem) { Z.message(msg, problem, false); return; }
        msg.className = 'msg';
        msg.textContent = '';
        return Z.confirm({
          title: t(words.title), text: t(words.text, { name: file.name, size: size(file.size) }),
          warning: t('power_warning'), ok: t(words.ok), danger: true
        }).then(function (yes) { if (yes) return send(file); });
      }).catch(function (err) { Z.message(msg, err.message, false); });
    });
  }

  uploadForm('firmware');
  uploadForm('config');
})();
