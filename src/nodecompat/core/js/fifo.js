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
      items[this.head++] = undefined;
      this.length--;
      this.dropTaken();
      return item;
    }
    // Moves the units at the front that are text or bytes to the end of `target`, in order,
    // while the lengths moved stay below `limit`; an empty unit or one of another kind stops
    // it. Answers the lengths moved. A stream hands a backlog of chunks from one queue to
    // another this way in one loop, without a call per unit.
    moveChunks(target, limit) {
      const items = this.items;
      const to = target.items;
      const start = this.head;
      const end = start + this.length;
      let head = start;
      let moved = 0;
      while (head < end) {
        const unit = items[head];
        if (typeof unit !== 'string' && !(unit instanceof Uint8Array)) break;
        const n = unit.length;
        if (n === 0 || moved + n >= limit) break;
        to[to.length] = unit;
        items[head++] = undefined;
        moved += n;
      }
      target.length += head - start;
      this.length -= head - start;
      this.head = head;
      this.dropTaken();
      return moved;
    }
    // Cuts off the taken slots: all of them once the queue is empty, else once they are at
    // least as many as the units left (and enough to be worth a copy).
    dropTaken() {
      if (this.length === 0) this.items.length = 0;
      else if (this.head >= kCompactAt && this.head >= this.length) this.items = this.items.slice(this.head);
      else return;
      this.head = 0;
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
