// An uncaught error: its report is its stack, which starts with its "Name: message" line.
function fail() {
  throw new TypeError('reported once');
}
fail();
