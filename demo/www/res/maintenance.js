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
  // The names the files travel under: the device takes them by their field,
  // and the owner's own name may be one the handler keeps for itself.
  var UPLOAD_NAMES = { firmware: 'firmware-upload.bin', config: 'config-upload.xml' };
  // The procedure that has the device write a fresh backup into its tmp
  // directory, where the download then finds it.
  var BACKUP_PROCEDURE = 90;

  Z.$('backup').addEventListener('click', function () {
    var button = Z.$('backup');
    var msg = Z.$('backup-msg');
    button.disabled = true;
    msg.className = 'msg';
    msg.textContent = t('backup_preparing');
    Z.api([{ cmd: BACKUP_PROCEDURE }]).then(function () {
      return Z.download('givemeconfig');
    }).then(function (name) {
      if (name) Z.message(msg, Z.words('saved_as', { name: Z.ident(name) }), true);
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
      if (name) Z.message(msg, Z.words('saved_as', { name: Z.ident(name) }), true);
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
    var nameNode = Z.$(prefix + '-name');
    function chosen() {
      nameNode.textContent = input.files[0] ? input.files[0].name : t('no_file');
      nameNode.classList.toggle('ident', !!input.files[0]);
    }
    input.addEventListener('change', function () {
      chosen();
      button.disabled = false;
    });

    function send(file) {
      button.disabled = true;
      bar.hidden = false;
      bar.value = 0;
      msg.removeAttribute('data-result');
      Z.message(msg, Z.words('sending', { name: Z.ident(file.name) }), true);
      msg.className = 'msg';
      var done = false;
      return Z.upload(field, file, UPLOAD_NAMES[field], function (fraction) {
        bar.value = Math.round(fraction * 100);
      }).then(function (result) {
        bar.value = 100;
        msg.setAttribute('data-result', String(result));
        if (result === ACCEPTED) {
          // The device is busy with it now: nothing to send again.
          done = true;
          input.value = '';
          chosen();
          Z.message(msg, t(words.accepted), true);
        } else {
          Z.message(msg, t(words.refused, { result: result }), false);
        }
      }, function (err) {
        Z.message(msg, err.message, false);
      }).then(function () { button.disabled = done; });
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
          title: t(words.title), text: Z.words(words.text, { name: Z.ident(file.name), size: size(file.size) }),
          warning: t('power_warning'), ok: t(words.ok), danger: true
        }).then(function (yes) { if (yes) return send(file); });
      }).catch(function (err) { Z.message(msg, err.message, false); });
    });
  }

  uploadForm('firmware');
  uploadForm('config');
})();
