// Unbounded recursion must end in a catchable error, not a crash.
function down(n) { return down(n + 1) + 1; }
let result;
try {
  down(0);
  result = "returned";
} catch (e) {
  result = `${e.name}: ${e.message}`;
}
result;
