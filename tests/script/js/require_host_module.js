// A CommonJS file reached by require that asks for a host module in turn: what that
// require threw, as "<code> <message>".
let outcome;
try {
  outcome = typeof require('plim:workspace');
} catch (e) {
  outcome = `${e.code} ${e.message}`;
}
module.exports = outcome;
