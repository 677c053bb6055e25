// A shutdown with a synchronous part and an await only the loop settles; it calls
// process.exit where the test asks.
export async function shutdown() {
  globalThis.steps = ['sync'];
  if (globalThis.exitAt === 'sync') process.exit(4);
  await new Promise((resolve) => setTimeout(resolve, 1));
  steps.push('resumed');
  if (globalThis.exitAt === 'resumed') process.exit(5);
  steps.push('after exit');
}
