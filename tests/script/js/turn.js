globalThis.calls = [];
export function init() { calls.push('init'); }
export function update(dt) { calls.push('update:' + typeof dt); }
export function render() { throw new Error('render failed'); }
