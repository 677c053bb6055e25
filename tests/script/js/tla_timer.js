await new Promise((resolve) => setTimeout(resolve, 5));
export function run() {}
