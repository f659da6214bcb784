// The maintenance page: configuration backup, the system log, and uploads of
// firmware and configuration files.
'use strict';

(function () {
  var Z = zezez;
  var LOG = 130; // reading it also leaves the log where the export finds it
  var ACCEPTED = 20;

  Z.$('backup').addEventListener('click', function () {
    var msg = Z.$('backup-msg');
    Z.download('givemeconfig').then(function (name) {
      if (name) Z.message(msg, 'Saved as ' + name, true);
      else Z.message(msg, 'The device has no backup ready; try again in a moment.', false);
    }, function (err) { Z.message(msg, err.message, false); });
  });

  function readLog() {
    return Z.api([Z.readText(LOG)]).then(function (reply) {
      var r = reply.rq[0] || {};
      if (r.status !== 20 || !r.resident) throw new Error('the device sent no log (status ' + r.status + ')');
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
      if (name) Z.message(msg, 'Saved as ' + name, true);
      else Z.message(msg, 'The device has no log to export.', false);
    }, function (err) { Z.message(msg, err.message, false); });
  });

  function uploadForm(prefix) {
    var form = Z.$(prefix + '-form');
    var bar = Z.$(prefix + '-progress');
    var msg = Z.$(prefix + '-msg');
    var button = form.querySelector('button');
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var file = Z.$(prefix + '-file').files[0];
      if (!file) return;
      button.disabled = true;
      bar.hidden = false;
      bar.value = 0;
      msg.className = 'msg';
      msg.textContent = 'Sending ' + file.name + '...';
      Z.upload(form.getAttribute('data-field'), file, function (fraction) {
        bar.value = Math.round(fraction * 100);
      }).then(function (result) {
        bar.value = 100;
        msg.setAttribute('data-result', String(result));
        if (result === ACCEPTED) Z.message(msg, 'Accepted by the device (result ' + result + ').', true);
        else Z.message(msg, 'Refused by the device (result ' + result + ').', false);
      }, function (err) {
        Z.message(msg, err.message, false);
      }).then(function () { button.disabled = false; });
    });
  }

  uploadForm('firmware');
  uploadForm('config');
})();
