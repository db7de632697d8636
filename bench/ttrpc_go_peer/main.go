// An echo service and a timing client on the Go ttrpc library that
// containerd's own shims use: the peer kelvo_bench_ttrpc compares our ttrpc
// with. Built offline by bench/build-ttrpc-go-peer.
//
//	kelvo-ttrpc-echo serve <socket>
//	kelvo-ttrpc-echo call <socket> <payload bytes> <runs> <calls per run>
//
// serve prints "ready" once it listens and serves until killed. call prints
// the median time per call of its runs, in nanoseconds, then every run's.
package main

import (
	"bytes"
	"context"
	"fmt"
	"net"
	"os"
	"sort"
	"strconv"
	"time"

	"github.com/containerd/ttrpc"
	"google.golang.org/protobuf/types/known/wrapperspb"
)

// BytesValue has the wire form of kelvo.bench.EchoMessage: bytes in field 1.
const (
	service = "kelvo.bench.Echo"
	method  = "Echo"
)

func serve(path string) error {
	listener, err := net.Listen("unix", path)
	if err != nil {
		return err
	}
	server, err := ttrpc.NewServer()
	if err != nil {
		return err
	}
	server.Register(service, map[string]ttrpc.Method{
		method: func(ctx context.Context, unmarshal func(interface{}) error) (interface{}, error) {
			request := &wrapperspb.BytesValue{}
			if err := unmarshal(request); err != nil {
				return nil, err
			}
			return request, nil
		},
	})
	fmt.Println("ready")
	return server.Serve(context.Background(), listener)
}

func call(path string, size, runs, calls int) error {
	conn, err := net.Dial("unix", path)
	if err != nil {
		return err
	}
	client := ttrpc.NewClient(conn)
	defer client.Close()
	request := &wrapperspb.BytesValue{Value: bytes.Repeat([]byte{'x'}, size)}
	ctx := context.Background()
	once := func() error {
		reply := &wrapperspb.BytesValue{}
		if err := client.Call(ctx, service, method, request, reply); err != nil {
			return err
		}
		if len(reply.Value) != size {
			return fmt.Errorf("reply of %d bytes, sent %d", len(reply.Value), size)
		}
		return nil
	}
	// Calls before timing: the first ones pay for lazy set-up on both sides.
	for i := 0; i < 100; i++ {
		if err := once(); err != nil {
			return err
		}
	}
	perCall := make([]float64, runs)
	for r := range perCall {
		start := time.Now()
		for i := 0; i < calls; i++ {
			if err := once(); err != nil {
				return err
			}
		}
		perCall[r] = float64(time.Since(start).Nanoseconds()) / float64(calls)
	}
	sorted := append([]float64(nil), perCall...)
	sort.Float64s(sorted)
	fmt.Printf("%.0f", sorted[len(sorted)/2])
	for _, ns := range perCall {
		fmt.Printf(" %.0f", ns)
	}
	fmt.Println()
	return nil
}

func numbers(texts []string) ([]int, error) {
	values := make([]int, len(texts))
	for i, text := range texts {
		value, err := strconv.Atoi(text)
		if err != nil || value < 0 {
			return nil, fmt.Errorf("not a count: %q", text)
		}
		values[i] = value
	}
	return values, nil
}

func main() {
	var err error
	switch {
	case len(os.Args) == 3 && os.Args[1] == "serve":
		err = serve(os.Args[2])
	case len(os.Args) == 6 && os.Args[1] == "call":
		var counts []int
		if counts, err = numbers(os.Args[3:]); err == nil {
			if counts[1] == 0 || counts[2] == 0 {
				err = fmt.Errorf("runs and calls must be positive")
			} else {
				err = call(os.Args[2], counts[0], counts[1], counts[2])
			}
		}
	default:
		err = fmt.Errorf("usage: %s serve <socket> | call <socket> <bytes> <runs> <calls>", os.Args[0])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "kelvo-ttrpc-echo:", err)
		os.Exit(1)
	}
}
