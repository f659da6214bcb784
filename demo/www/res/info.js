// The information page: the WAN services that the handler passes as
// "|vpi_vci/kind|...", the device's language by name, and both LAN addresses
// (the handler's LAN_IP is the IPv6 one when the LAN has IPv6, so the IPv4
// address comes from the connections snapshot).
'use strict';

(function () {
  var Z = zezez;
  var t = Z.t;
  var names = { pppoe: 'PPPoE', pppoa: 'PPPoA', ipoe: 'IPoE', ipoa: 'IPoA' };

  var node = Z.$('info-wans');
  var entries = (node.getAttribute('data-wans') || '').split('|').filter(Boolean);
  Z.clear(node);
  if (!entries.length) {
    node.appendChild(Z.el('p', { text: t('no_atm') }));
  } else {
    node.appendChild(Z.table([t('circuit'), t('kind')], entries.map(function (e) {
      var slash = e.indexOf('/');
      return [e.slice(0, slash).replace('_', '/'), names[e.slice(slash + 1)] || e.slice(slash + 1)];
    })));
  }

  var language = Z.$('info-lang');
  language.textContent = Z.languageName(language.getAttribute('data-code'));

  var ipv4 = Z.$('info-lan-ipv4');
  ipv4.textContent = t('asking');
  Z.api([]).then(function (reply) {
    var home = Z.homeNetwork(reply.rpcWAN);
    ipv4.textContent = home ? home.service.ip : t('unknown');
    if (home && home.service.useipv6 === true && home.service.ipv6) Z.$('info-lan-ip').textContent = home.service.ipv6;
  }, function (err) { ipv4.textContent = err.message; });
})();
