const { parentPort, getEnvironmentData, setEnvironmentData, resourceLimits } = require('worker_threads');
const before = getEnvironmentData('shared');
setEnvironmentData('shared', 'changed in worker');
parentPort.postMessage({ before, late: getEnvironmentData('late'), resourceLimits });
