// The information page: lists the WAN services that the handler passes as
// "|vpi_vci/kind|...".
'use strict';

(function () {
  var Z = zezez;
  var names = { pppoe: 'PPPoE', pppoa: 'PPPoA', ipoe: 'IPoE', ipoa: 'IPoA' };
  var node = Z.$('info-wans');
  var entries = (node.getAttribute('data-wans') || '').split('|').filter(Boolean);
  while (node.firstChild) node.removeChild(node.firstChild);
  if (!entries.length) {
    node.textContent = 'No ATM WAN line.';
    return;
  }
  node.appendChild(Z.el('table', {}, [
    Z.el('thead', {}, [Z.el('tr', {}, [Z.el('th', { text: 'PVC (VPI/VCI)' }), Z.el('th', { text: 'Service' })])]),
    Z.el('tbody', {}, entries.map(function (e) {
      var slash = e.indexOf('/');
      var circuit = e.slice(0, slash).replace('_', '/');
      var kind = e.slice(slash + 1);
      return Z.el('tr', {}, [Z.el('td', { text: circuit }), Z.el('td', { text: names[kind] || kind })]);
    }))
  ]));
})();
