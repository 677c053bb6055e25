// The queue every builtin text drains from the front (stream buffers, write queues, event
// and timer iterators, web stream reads). Array.prototype.shift moves every element left
// in this engine, so a queue of n units drained by shift costs n²/2 moves; here the head
// moves instead, and the taken slots are cut off once they are at least half the array,
// so each unit costs a constant amount however long the queue grows. The completion value
// is the class.
(function () {
  'use strict';

  const kCompactAt = 1024;

  class Fifo {
    constructor() {
      this.items = [];
      this.head = 0;
      this.length = 0;
    }
    // Stored at the end by index: the engine appends to a dense array in place, without
    // the call that Array.prototype.push costs.
    push(item) {
      const items = this.items;
      items[items.length] = item;
      this.length++;
    }
    shift() {
      if (this.length === 0) return undefined;
      const items = this.items;
      const item = items[this.head];
      this.length--;
      if (this.length === 0) {
        items.length = 0;
        this.head = 0;
      } else {
        items[this.head++] = undefined;
        if (this.head >= kCompactAt && this.head >= this.length) {
          this.items = items.slice(this.head);
          this.head = 0;
        }
      }
      return item;
    }
    // Puts a unit back in front of the others.
    unshift(item) {
      if (this.head > 0) this.items[--this.head] = item;
      else this.items.unshift(item);
      this.length++;
    }
    // Empties the queue and answers what it held, oldest first.
    takeAll() {
      const taken = this.head === 0 ? this.items : this.items.slice(this.head);
      this.items = [];
      this.head = 0;
      this.length = 0;
      return taken;
    }
    *[Symbol.iterator]() {
      for (let i = this.head; i < this.items.length; i++) yield this.items[i];
    }
  }
  return Fifo;
})();
