# The comparison workloads in Ruby, for bench/table.py.
#
# One run measures one case and prints one JSON object, in the same form as
# bench_workloads:
#   ruby ruby_workloads.rb blocking --threads T --seconds S
#   ruby ruby_workloads.rb pingpong --impl condition|queue --seconds S
#   ruby ruby_workloads.rb create_join --seconds S
#   ruby ruby_workloads.rb preempt --samples N
#   ruby ruby_workloads.rb fairness --threads T --seconds S
#   ruby ruby_workloads.rb pipeline --items N [--producers P --consumers C --capacity K --kind fifo|priority]
#   ruby ruby_workloads.rb rlock --seconds S
#   ruby ruby_workloads.rb convoy --cpu K --io 0|1 --seconds S
require 'json'
require 'monitor'

BATCH = 256 # calls between two updates of a thread's published count

def args
  ARGV.drop(1).each_slice(2).to_h { |k, v| [k.sub(/^--/, ''), v] }
end

def now
  Process.clock_gettime(Process::CLOCK_MONOTONIC)
end

# Context switches of every live thread of the process (Ruby has no getrusage).
def switches
  vol = invol = 0
  Dir.glob('/proc/self/task/*/status').each do |path|
    File.foreach(path) do |line|
      vol += line.split[1].to_i if line.start_with?('voluntary_ctxt_switches')
      invol += line.split[1].to_i if line.start_with?('nonvoluntary_ctxt_switches')
    end
  rescue Errno::ENOENT
    next # a thread ended meanwhile
  end
  [vol, invol]
end

def blocking(a)
  threads = a['threads'].to_i
  seconds = a['seconds'].to_f
  counts = Array.new(threads, 0)
  stop = false
  ts = (0...threads).map do |i|
    Thread.new do
      f = File.open('/dev/null', 'w')
      until stop
        BATCH.times { f.syswrite('x') }
        counts[i] += BATCH
      end
      f.close
    end
  end
  sleep 0.1
  n0 = counts.sum
  t0 = now
  s0 = switches
  sleep seconds
  n1 = counts.sum
  t1 = now
  s1 = switches
  stop = true
  ts.each(&:join)
  ops = n1 - n0
  { workload: 'blocking', impl: 'ruby', threads: threads, calls_per_s: ops / (t1 - t0),
    calls_total: counts.sum, voluntary_switches_per_call: (s1[0] - s0[0]).to_f / ops,
    involuntary_switches_per_call: (s1[1] - s0[1]).to_f / ops }
end

def round_trips_per_s(seconds)
  n = 0
  t0 = now
  limit = t0 + seconds
  loop do
    64.times { yield }
    n += 64
    t = now
    return n / (t - t0) if t >= limit
  end
end

def pingpong(a)
  seconds = a['seconds'].to_f
  if a['impl'] == 'queue'
    there = Queue.new
    back = Queue.new
    partner = Thread.new do
      while there.pop
        back.push(true)
      end
    end
    trip = -> { there.push(true); back.pop }
    round_trips_per_s(0.1) { trip.call }
    per_s = round_trips_per_s(seconds) { trip.call }
    there.push(false)
    partner.join
    impl = 'ruby.Queue'
  else
    m = Mutex.new
    c = ConditionVariable.new
    turn = 0
    stop = false
    partner = Thread.new do
      m.synchronize do
        loop do
          c.wait(m) while turn.zero? && !stop
          break if stop

          turn = 0
          c.signal
        end
      end
    end
    trip = lambda do
      m.synchronize do
        turn = 1
        c.signal
        c.wait(m) while turn == 1
      end
    end
    round_trips_per_s(0.1) { trip.call }
    per_s = round_trips_per_s(seconds) { trip.call }
    m.synchronize do
      stop = true
      c.signal
    end
    partner.join
    impl = 'ruby.ConditionVariable'
  end
  { workload: 'pingpong', impl: impl, round_trips_per_s: per_s, us_per_round_trip: 1e6 / per_s }
end

def create_join(a)
  seconds = a['seconds'].to_f
  run = lambda do |secs|
    n = 0
    t0 = now
    while now - t0 < secs
      16.times { Thread.new {}.join }
      n += 16
    end
    (now - t0) / n
  end
  run.call(0.1)
  { workload: 'create_join', impl: 'ruby', us_per_op: run.call(seconds) * 1e6 }
end

def preempt(a)
  samples = a['samples'].to_i
  stop = false
  cpu = Thread.new do
    x = 0
    x += 1 until stop
  end
  late = []
  (samples + 1).times do |i|
    t0 = now
    sleep 0.010
    late << (now - t0) * 1e3 - 10.0 if i.positive?
  end
  stop = true
  cpu.join
  late.sort!
  pct = ->(p) { late[[late.size - 1, (p * late.size).ceil - 1].min] }
  { workload: 'preempt', impl: 'ruby', samples: late.size, p50_ms: pct.call(0.5), p99_ms: pct.call(0.99),
    max_ms: late[-1] }
end

def fairness(a)
  threads = a['threads'].to_i
  seconds = a['seconds'].to_f
  counts = Array.new(threads, 0)
  stop = false
  ts = (0...threads).map { |i| Thread.new { counts[i] += 1 until stop } }
  sleep 0.2
  before = counts.dup
  sleep seconds
  after = counts.dup
  stop = true
  ts.each(&:join)
  work = after.zip(before).map { |y, x| y - x }
  jain = work.sum**2 / (threads * work.sum { |x| x * x }).to_f
  { workload: 'fairness', impl: 'ruby', threads: threads, jain: jain, work: work }
end

# Ruby has no priority queue among its thread classes: a bounded binary
# heap of [priority, arrival, value] under a Mutex and two
# ConditionVariables, as a Ruby program would write one; pop returns nil
# once closed and empty, as SizedQueue's does.
class BoundedPriorityQueue
  def initialize(capacity)
    @capacity = capacity
    @heap = []
    @arrivals = 0
    @closed = false
    @lock = Mutex.new
    @not_empty = ConditionVariable.new
    @not_full = ConditionVariable.new
  end

  def push(value, priority)
    @lock.synchronize do
      @not_full.wait(@lock) while @heap.size >= @capacity
      @heap << [priority, @arrivals += 1, value]
      i = @heap.size - 1
      while i.positive? && (@heap[i] <=> @heap[(i - 1) / 2]).negative?
        @heap[i], @heap[(i - 1) / 2] = @heap[(i - 1) / 2], @heap[i]
        i = (i - 1) / 2
      end
      @not_empty.signal
    end
  end

  def pop
    @lock.synchronize do
      @not_empty.wait(@lock) while @heap.empty? && !@closed
      return nil if @heap.empty?
      top = @heap[0]
      last = @heap.pop
      unless @heap.empty?
        @heap[0] = last
        i = 0
        loop do
          l = 2 * i + 1
          r = l + 1
          m = i
          m = l if l < @heap.size && (@heap[l] <=> @heap[m]).negative?
          m = r if r < @heap.size && (@heap[r] <=> @heap[m]).negative?
          break if m == i
          @heap[i], @heap[m] = @heap[m], @heap[i]
          i = m
        end
      end
      @not_full.signal
      top[2]
    end
  end

  def close
    @lock.synchronize do
      @closed = true
      @not_empty.broadcast
    end
  end
end

# Producers and consumers through one SizedQueue (or the heap above, each
# producer's values cycling through 8 priorities), closed at the end.
def pipeline(a)
  producers = (a['producers'] || 4).to_i
  consumers = (a['consumers'] || 4).to_i
  per_producer = (a['items'] || 200_000).to_i / producers
  capacity = (a['capacity'] || 64).to_i
  by_priority = a['kind'] == 'priority'
  q = by_priority ? BoundedPriorityQueue.new(capacity) : SizedQueue.new(capacity)
  t0 = now
  cs = (0...consumers).map { Thread.new { nil while q.pop } } # pop returns nil once closed and empty
  ps = (0...producers).map do
    Thread.new do
      if by_priority
        per_producer.times { |i| q.push(i, i % 8) }
      else
        per_producer.times { |i| q.push(i) }
      end
    end
  end
  ps.each(&:join)
  q.close
  cs.each(&:join)
  moved = per_producer * producers
  { workload: 'pipeline', impl: by_priority ? 'ruby.Mutex+ConditionVariable heap' : 'ruby.SizedQueue', items: moved,
    items_per_s: moved / (now - t0) }
end

# An uncontended Monitor (Ruby's reentrant mutex): enter and exit in one thread.
def rlock(a)
  seconds = a['seconds'].to_f
  m = Monitor.new
  n = 0
  t0 = now
  loop do
    1000.times do
      m.enter
      m.exit
    end
    n += 1000
    break if now - t0 >= seconds
  end
  { workload: 'rlock', impl: 'ruby.Monitor', ns_per_lock_unlock: (now - t0) * 1e9 / n }
end

def now_ns
  Process.clock_gettime(Process::CLOCK_MONOTONIC, :nanosecond)
end

def quantile(sorted, p)
  sorted[[[sorted.size - 1, (p * sorted.size).ceil - 1].min, 0].max]
end

# One thread writes 1 byte to a pipe in a loop beside K CPU-bound threads;
# `cat`, a process of its own, drains the pipe, so that the reader never
# needs the interpreter's lock. The return wait is the whole syswrite call
# (the 1-byte write itself is about a microsecond of it).
def convoy(a)
  cpu = a['cpu'].to_i
  io = a.fetch('io', '1') != '0'
  seconds = a['seconds'].to_f
  stop = false
  measuring = false
  counts = Array.new([cpu, 1].max, 0)
  calls = 0
  waits = []
  ts = (0...cpu).map { |i| Thread.new { counts[i] += 1 until stop } }
  if io
    r, w = IO.pipe
    drain = spawn('cat', in: r, out: File::NULL)
    r.close
    ts << Thread.new do
      until stop
        t0 = now_ns
        w.syswrite('x')
        t1 = now_ns
        calls += 1
        waits << t1 - t0 if measuring
      end
    end
  end
  sleep 0.2
  measuring = true
  c0 = counts.sum
  n0 = calls
  t0 = now
  sleep seconds
  c1 = counts.sum
  n1 = calls
  t1 = now
  measuring = false
  stop = true
  ts.each(&:join)
  if io
    w.close
    Process.wait(drain)
  end
  waits.sort!
  secs = t1 - t0
  { workload: 'convoy', impl: 'ruby', cpu_threads: cpu, io: io ? 1 : 0,
    io_calls_per_s: io ? (n1 - n0) / secs : nil,
    wait_p50_us: waits.empty? ? nil : quantile(waits, 0.5) / 1e3,
    wait_p99_us: waits.empty? ? nil : quantile(waits, 0.99) / 1e3, wait_samples: waits.size,
    cpu_ops_per_s: cpu.positive? ? (c1 - c0) / secs : nil }
end

what = ARGV[0]
result = case what
         when 'blocking' then blocking(args)
         when 'pingpong' then pingpong(args)
         when 'create_join' then create_join(args)
         when 'preempt' then preempt(args)
         when 'fairness' then fairness(args)
         when 'pipeline' then pipeline(args)
         when 'convoy' then convoy(args)
         when 'rlock' then rlock(args)
         else abort "unknown workload #{what}"
         end
puts JSON.generate(result)
